import * as RT from "@radix-ui/react-tooltip";
import type { ReactElement, ReactNode } from "react";

/**
 * A tip that opens on hover and on keyboard focus and closes on Escape or when the pointer leaves.
 * `delay` 0 shows it at once (navigation labels).
 */
export function Tooltip({
  content,
  children,
  side = "top",
  delay = 300,
  sideOffset = 6,
}: {
  content: ReactNode;
  children: ReactElement;
  side?: "top" | "right" | "bottom" | "left";
  delay?: number;
  sideOffset?: number;
}) {
  return (
    <RT.Provider delayDuration={delay} skipDelayDuration={200} disableHoverableContent>
      <RT.Root>
        <RT.Trigger asChild>{children}</RT.Trigger>
        <RT.Portal>
          <RT.Content className="ui-tooltip" side={side} sideOffset={sideOffset} collisionPadding={8}>
            {content}
          </RT.Content>
        </RT.Portal>
      </RT.Root>
    </RT.Provider>
  );
}

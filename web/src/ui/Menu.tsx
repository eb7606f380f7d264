import * as RM from "@radix-ui/react-dropdown-menu";
import { forwardRef, type ButtonHTMLAttributes, type ReactElement, type ReactNode } from "react";
import { cx } from "./Button";

/** The stage factor of floating panels: the smaller of window width / 1440 and height / 900. */
export function stageFactor(): number {
  if (typeof window === "undefined") return 1;
  return Math.min(window.innerWidth / 1440, window.innerHeight / 900) || 1;
}

/**
 * A drop-down menu under its trigger: opens on click, Enter, Space or the down arrow; the arrow keys move
 * between items; Escape, a press outside or choosing an item closes it and the focus returns to the
 * trigger. The panel is `width` wide and 6 px below the trigger, both times the stage factor, and stays
 * attached to the trigger when the window is resized or anything scrolls.
 */
export function Menu({
  trigger,
  label,
  children,
  width = 220,
  align = "end",
  maxHeight,
  open,
  onOpenChange,
  stretch,
  className,
}: {
  trigger: ReactElement;
  label: string;
  children: ReactNode;
  width?: number;
  align?: "start" | "end";
  maxHeight?: number;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  /** At least as wide as the trigger. */
  stretch?: boolean;
  className?: string;
}) {
  const f = stageFactor();
  return (
    <RM.Root modal={false} open={open} onOpenChange={onOpenChange}>
      <RM.Trigger asChild>{trigger}</RM.Trigger>
      <RM.Portal>
        <RM.Content
          className={cx("ui-menu", className)}
          aria-label={label}
          aria-labelledby={undefined}
          align={align}
          side="bottom"
          sideOffset={6 * f}
          collisionPadding={8}
          loop
          style={{
            width: Math.max(140, width * f),
            minWidth: stretch ? "var(--radix-dropdown-menu-trigger-width)" : undefined,
            maxHeight: maxHeight ? `min(${maxHeight}px, var(--radix-dropdown-menu-content-available-height))` : "var(--radix-dropdown-menu-content-available-height)",
          }}
        >
          {children}
        </RM.Content>
      </RM.Portal>
    </RM.Root>
  );
}

/** One entry of a menu; `checked` marks the current choice with a tick. */
export function MenuItem({ checked, onSelect, hint, children, disabled, danger }: { checked?: boolean; onSelect: () => void; hint?: ReactNode; children: ReactNode; disabled?: boolean; danger?: boolean }) {
  const body = (
    <>
      <span className="ui-menu-item-text">
        <span className="ui-menu-item-label">{children}</span>
        {hint && <span className="ui-menu-item-hint">{hint}</span>}
      </span>
      {checked !== undefined && (
        <span className="ui-menu-tick" aria-hidden="true">
          {checked ? "✓" : ""}
        </span>
      )}
    </>
  );
  if (checked !== undefined)
    return (
      <RM.CheckboxItem className={cx("ui-menu-item", checked && "is-checked", danger && "is-danger")} checked={checked} disabled={disabled} onSelect={() => onSelect()}>
        {body}
      </RM.CheckboxItem>
    );
  return (
    <RM.Item className={cx("ui-menu-item", danger && "is-danger")} disabled={disabled} onSelect={() => onSelect()}>
      {body}
    </RM.Item>
  );
}

export function MenuSeparator() {
  return <RM.Separator className="ui-menu-separator" />;
}

export function MenuNote({ children }: { children: ReactNode }) {
  return <p className="ui-menu-note">{children}</p>;
}

/** The button that opens a select-like menu: the current value and a chevron. */
export const MenuTriggerButton = forwardRef<HTMLButtonElement, { children: ReactNode; label?: string } & ButtonHTMLAttributes<HTMLButtonElement>>(function MenuTriggerButton(
  { children, label, className, ...rest },
  ref,
) {
  return (
    <button ref={ref} type="button" className={cx("ui-select-trigger", className)} aria-label={label} {...rest}>
      <span className="ui-select-value">{children}</span>
      <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true" className="ui-select-chevron">
        <path d="M3 4.5l3 3 3-3" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
      </svg>
    </button>
  );
});

import * as RD from "@radix-ui/react-dialog";
import { useState, type ButtonHTMLAttributes, type CSSProperties, type ReactNode } from "react";
import { cx } from "./Button";
import { useBackdropBlur } from "./backdrop";

export interface ModalProps {
  /** The accessible name, when no heading of the modal names it. */
  label?: string;
  /** The id of the heading that names the modal. */
  labelledBy?: string;
  /** True while the modal leaves: it fades out and takes no more Escape; the owner removes it afterwards. */
  closing: boolean;
  /** False keeps it invisible (before its first frame, for an owner that fades it in itself). */
  visible?: boolean;
  /** A click on the dimmed backdrop (the button "Close overlay"). */
  onBackdrop: () => void;
  onEscape?: () => void;
  /** The fade's length in milliseconds, in and out. */
  fadeMs?: number;
  /** "stage": drawn in the design pixels of the page's scaled stage (the tool pages); "window": in window pixels. */
  scale?: "stage" | "window";
  /** The panel's class; with `bare` the children are drawn without the panel. */
  className?: string;
  layerClassName?: string;
  bare?: boolean;
  children: ReactNode;
}

/**
 * A modal over a dimmed, blurred backdrop that is a button ("Close overlay"). The focus moves inside
 * when it opens, stays inside while it is open (Tab wraps around) and goes back to where it was when it
 * is removed; Escape asks to close (`onEscape`), once. The owner plays the leave with `closing` and
 * removes the modal after its own delay.
 */
export function Modal({
  label,
  labelledBy,
  closing,
  visible = true,
  onBackdrop,
  onEscape,
  fadeMs = 200,
  scale = "stage",
  className,
  layerClassName,
  bare = false,
  children,
}: ModalProps) {
  // Taken while rendering, before anything inside (an autofocused field) takes the focus.
  const [returnTo] = useState(() => (typeof document !== "undefined" && document.activeElement instanceof HTMLElement ? document.activeElement : null));
  // Rendered into <body>, beside the application's root: where backdrop-filter is not drawn, the styles blur
  // the root under the modal instead (ui.css), and the blur fades out with the modal.
  useBackdropBlur(closing ? null : 6);
  return (
    <RD.Root open modal>
      <RD.Portal>
        <RD.Content
          asChild
          aria-label={label}
          aria-labelledby={labelledBy}
          aria-describedby={undefined}
          onEscapeKeyDown={(e) => {
            e.preventDefault();
            if (!closing) onEscape?.();
          }}
          onPointerDownOutside={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
          onCloseAutoFocus={(e) => {
            e.preventDefault();
            if (returnTo?.isConnected) returnTo.focus();
          }}
        >
          <div
            aria-modal="true"
            className={cx("ui-modal-layer", `is-${scale}`, (closing || !visible) && "is-hidden", layerClassName)}
            style={{ "--ui-modal-fade": `${fadeMs}ms` } as CSSProperties}
          >
            <button type="button" tabIndex={-1} className="ui-modal-backdrop" aria-label="Close overlay" onClick={() => !closing && onBackdrop()} />
            {bare ? children : <div className={cx("ui-modal", className)}>{children}</div>}
          </div>
        </RD.Content>
      </RD.Portal>
    </RD.Root>
  );
}

/** A round button for the modals' "×" and "✓". */
export function ModalRoundButton({ label, primary = false, ...rest }: { label: string; primary?: boolean } & Omit<ButtonHTMLAttributes<HTMLButtonElement>, "aria-label">) {
  return <button type="button" aria-label={label} className={cx("ui-round-button", primary && "is-primary")} {...rest} />;
}

import * as RD from "@radix-ui/react-dialog";
import { useLayoutEffect, useRef, type ReactNode } from "react";
import { cx } from "./Button";
import { CloseIcon } from "./IconButton";
import { FitToViewport } from "./FitToViewport";

export const DIALOG_FADE_MS = 220;

export interface DialogProps {
  open: boolean;
  /** Asked to close (Escape, a click on the backdrop, the close button). */
  onClose: () => void;
  title: ReactNode;
  /** The accessible name when the title is not plain text. */
  label?: string;
  description?: ReactNode;
  children?: ReactNode;
  /** The buttons at the bottom, the safe action first. */
  actions?: ReactNode;
  /** Draws the "×" close button inside the panel. */
  showClose?: boolean;
  /** False while an operation runs: Escape and the backdrop then leave the dialog open. */
  dismissible?: boolean;
  width?: number;
  className?: string;
  /** Keys seen before the dialog's own Escape handling (for example while a chord is recorded). */
  onEscapeKeyDown?: (e: KeyboardEvent) => void;
  /** Where the focus goes on opening; the panel itself when not given. */
  onOpenAutoFocus?: (e: Event) => void;
  testId?: string;
  /** Scales the panel down (never up) so that it stays whole in a small window. */
  fitToViewport?: boolean;
}

/**
 * A modal dialog: a panel on a dimmed backdrop with its title, body and actions; the focus stays inside
 * while it is open and returns to where it was when it closes; Escape and a click on the backdrop close
 * it; it fades in and out over 220 ms.
 */
export function Dialog({
  open,
  onClose,
  title,
  label,
  description,
  children,
  actions,
  showClose = true,
  dismissible = true,
  width = 440,
  className,
  onEscapeKeyDown,
  onOpenAutoFocus,
  testId,
  fitToViewport = false,
}: DialogProps) {
  // The focus goes back to where it was when the dialog opened.
  const returnTo = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (open) returnTo.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  }, [open]);
  const fit = (panel: ReactNode) =>
    fitToViewport ? <FitToViewport widthClassName="ui-dialog-fit">{panel}</FitToViewport> : panel;
  return (
    <RD.Root open={open} onOpenChange={(o) => !o && onClose()}>
      <RD.Portal>
        <RD.Overlay className="ui-dialog-backdrop" />
        <div className="ui-dialog-positioner">
          {fit(
            <RD.Content
              className={cx("ui-dialog", className)}
              style={{ maxWidth: width }}
              aria-label={label ?? (typeof title === "string" ? title : undefined)}
              aria-describedby={undefined}
              data-testid={testId}
              onEscapeKeyDown={(e) => {
                onEscapeKeyDown?.(e);
                if (!dismissible) e.preventDefault();
              }}
              onPointerDownOutside={(e) => !dismissible && e.preventDefault()}
              onInteractOutside={(e) => !dismissible && e.preventDefault()}
              onCloseAutoFocus={(e) => {
                e.preventDefault();
                const el = returnTo.current;
                returnTo.current = null;
                if (el && el.isConnected) el.focus();
              }}
              onOpenAutoFocus={(e) => {
                if (onOpenAutoFocus) return onOpenAutoFocus(e);
                e.preventDefault();
                (e.currentTarget as HTMLElement | null)?.focus();
              }}
            >
              <div className="ui-dialog-header">
                <RD.Title className="ui-dialog-title">{title}</RD.Title>
                {showClose && (
                  <RD.Close className="ui-icon-button ui-icon-button--ghost ui-dialog-close" aria-label="Close" disabled={!dismissible}>
                    <CloseIcon />
                  </RD.Close>
                )}
              </div>
              {description && <RD.Description className="ui-dialog-description">{description}</RD.Description>}
              {children !== undefined && <div className="ui-dialog-body">{children}</div>}
              {actions && <div className="ui-dialog-actions">{actions}</div>}
            </RD.Content>,
          )}
        </div>
      </RD.Portal>
    </RD.Root>
  );
}

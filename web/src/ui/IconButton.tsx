import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";
import { cx } from "./Button";
import { Tooltip } from "./Tooltip";

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "aria-label"> {
  /** The accessible name; also the tooltip's text unless `tooltip` is false. */
  label: string;
  tooltip?: boolean;
  tooltipSide?: "top" | "right" | "bottom" | "left";
  variant?: "ghost" | "surface";
  children: ReactNode;
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, tooltip = false, tooltipSide = "bottom", variant = "ghost", className, children, type = "button", ...rest },
  ref,
) {
  const button = (
    <button ref={ref} type={type} aria-label={label} className={cx("ui-icon-button", `ui-icon-button--${variant}`, className)} {...rest}>
      {children}
    </button>
  );
  return tooltip ? (
    <Tooltip content={label} side={tooltipSide}>
      {button}
    </Tooltip>
  ) : (
    button
  );
});

/** A plain "×" drawn as a stroke, for close buttons. */
export function CloseIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <path d="M4 4l8 8M12 4l-8 8" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" />
    </svg>
  );
}

import { forwardRef, useId, type InputHTMLAttributes, type ReactNode } from "react";
import { cx } from "./Button";

export interface TextFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "size"> {
  label: ReactNode;
  /** Shown in the error colour in a line that is always reserved, so nothing below moves. */
  error?: ReactNode;
  help?: ReactNode;
  /** Something drawn at the right of the label row (for example a "Forgot password?" link). */
  labelAside?: ReactNode;
  /** Leaves out the reserved error line (fields whose errors show elsewhere). */
  noErrorLine?: boolean;
}

/** A labelled text input with help text and an error line. */
export const TextField = forwardRef<HTMLInputElement, TextFieldProps>(function TextField(
  { label, error, help, labelAside, noErrorLine, id, className, type = "text", ...rest },
  ref,
) {
  const auto = useId();
  const inputId = id ?? `field-${auto}`;
  const helpId = help ? `${inputId}-help` : undefined;
  const errorId = `${inputId}-error`;
  return (
    <div className={cx("ui-field", error && "has-error", className)}>
      <div className="ui-field-label-row">
        <label className="ui-field-label" htmlFor={inputId}>
          {label}
        </label>
        {labelAside}
      </div>
      <input
        ref={ref}
        id={inputId}
        type={type}
        className="ui-input"
        aria-invalid={error ? true : undefined}
        aria-describedby={cx(helpId, error && errorId) || undefined}
        {...rest}
      />
      {help && (
        <p className="ui-field-help" id={helpId}>
          {help}
        </p>
      )}
      {!noErrorLine && (
        <p className="ui-field-error" id={errorId} aria-live="polite">
          {error}
        </p>
      )}
    </div>
  );
});

/**
 * The message line of a form: an error in the error colour or a notice, in a reserved line so that the
 * buttons under it never move.
 */
export function FormMessage({ children, tone = "error", testId }: { children?: ReactNode; tone?: "error" | "info" | "success"; testId?: string }) {
  const has = children !== undefined && children !== null && children !== "" && children !== false;
  return (
    <p className={cx("ui-form-message", `ui-form-message--${tone}`)} role={has && tone === "error" ? "alert" : "status"} data-testid={testId}>
      {has ? children : null}
    </p>
  );
}

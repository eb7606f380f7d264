import type { HTMLAttributes, ReactNode } from "react";
import { cx } from "./Button";

/** A raised surface that groups related content. */
export function Card({ className, padding = "md", as: Tag = "div", children, ...rest }: HTMLAttributes<HTMLElement> & { padding?: "sm" | "md" | "lg"; as?: "div" | "section" | "article"; children?: ReactNode }) {
  return (
    <Tag className={cx("ui-card", `ui-card--pad-${padding}`, className)} {...rest}>
      {children}
    </Tag>
  );
}

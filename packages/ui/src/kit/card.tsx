import type { HTMLAttributes, ReactNode } from "react";
import { cx } from "./text";

const SURFACES = {
  container: "bg-surface-container",
  low: "bg-surface-container-low",
  lowest: "bg-surface-container-lowest",
  high: "bg-surface-container-high",
} as const;

export function Card({ surface = "container", className, children, ...rest }: { surface?: keyof typeof SURFACES; children?: ReactNode } & HTMLAttributes<HTMLDivElement>) {
  return (
    <div className={cx("rounded-card", SURFACES[surface], className)} {...rest}>
      {children}
    </div>
  );
}

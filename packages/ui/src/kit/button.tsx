import { forwardRef } from "react";
import { Tappable } from "./tappable";
import { Icon } from "./icon";
import { cx, Text } from "./text";
import type { ColorRole } from "./palette";
import type { Tone } from "./tokens";

export type ButtonVariant = "filled" | "tonal" | "outlined" | "text" | "danger";
export type ButtonTone = "default" | "critical";

export function buttonColors(variant: ButtonVariant, tone: ButtonTone = "default"): { container: string; content: Tone & ColorRole } {
  const critical = tone === "critical";
  switch (variant) {
    case "filled":
      return { container: "bg-primary", content: "onPrimary" };
    case "tonal":
      return { container: "bg-secondary-container", content: "onSecondaryContainer" };
    case "outlined":
      return critical
        ? { container: "border border-solid border-error", content: "error" }
        : { container: "border border-solid border-outline", content: "onSurfaceVariant" };
    case "text":
      return { container: "", content: critical ? "error" : "primary" };
    case "danger":
      return { container: "bg-error-container", content: "onErrorContainer" };
  }
}

export interface ButtonProps {
  label: string;
  accessibleName?: string;
  onPress?: () => void;
  variant?: ButtonVariant;
  tone?: ButtonTone;
  size?: "s" | "m";
  glyph?: string;
  disabled?: boolean;
  id?: string;
  className?: string;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { label, accessibleName, onPress, variant = "filled", tone = "default", size = "s", glyph, disabled, id, className },
  ref,
) {
  const colors = buttonColors(variant, tone);
  const pill =
    size === "m" ? "min-h-[56px] px-6 py-4" : "min-h-[40px] px-4 py-2";
  return (
    <Tappable
      ref={ref}
      id={id}
      aria-label={accessibleName ?? label}
      onPress={onPress}
      disabled={disabled}
      contentRole={colors.content}
      className={cx("flex min-h-[48px] min-w-[48px] items-center rounded-full", className)}
    >
      <span className={cx("relative flex items-center justify-center gap-2 rounded-full", pill, colors.container)}>
        {glyph && <Icon name={glyph} size={20} tone={colors.content} />}
        <Text variant={size === "m" ? "titleMedium" : "labelLarge"} tone={colors.content} align="center">
          {label}
        </Text>
      </span>
    </Tappable>
  );
});

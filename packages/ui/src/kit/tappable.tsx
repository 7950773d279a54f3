import { createContext, forwardRef, useContext, useState, type ButtonHTMLAttributes, type ReactNode } from "react";
import { useTheme } from "./theme";
import { withAlpha } from "./color";
import type { ColorRole } from "./palette";
import { cx } from "./text";

export const STATE_LAYER_ALPHA = 0.1;
export const HOVER_LAYER_OPACITY = 0.8;

export type TapFeedback = () => void;
export const SILENT_TAP_FEEDBACK: TapFeedback = () => {};
export const TapFeedbackContext = createContext<TapFeedback>(SILENT_TAP_FEEDBACK);

export interface PressState {
  pressed: boolean;
  hovered: boolean;
}

export function hoveredIn(state: PressState): boolean {
  return state.hovered;
}

export function cornersOf(className: string | undefined): string {
  return (className ?? "")
    .split(/\s+/)
    .filter((c) => c.startsWith("rounded"))
    .join(" ");
}

/** Whether the classes paint a background of their own (then the surface's clear default gives way). */
export function paintsBackground(className: string | undefined): boolean {
  return (className ?? "").split(/\s+/).some((c) => c.startsWith("bg-"));
}

export function layerOpacity(state: PressState, disabled: boolean): number {
  if (disabled) return 0;
  if (state.pressed) return 1;
  return state.hovered ? HOVER_LAYER_OPACITY : 0;
}

export interface TappableProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "children" | "onClick"> {
  onPress?: () => void;
  contentRole?: ColorRole;
  /** false for surfaces that draw their own hover layer (through the children function). */
  layer?: boolean;
  children?: ReactNode | ((state: PressState) => ReactNode);
}

export const Tappable = forwardRef<HTMLButtonElement, TappableProps>(function Tappable(
  { onPress, contentRole = "onSurface", layer = true, disabled = false, className, children, ...rest },
  ref,
) {
  const theme = useTheme();
  const feedback = useContext(TapFeedbackContext);
  const [state, setState] = useState<PressState>({ pressed: false, hovered: false });
  const opacity = layer ? layerOpacity(state, disabled) : 0;
  return (
    <button
      ref={ref}
      type="button"
      disabled={disabled}
      aria-disabled={disabled || undefined}
      className={cx(
        "relative cursor-pointer border-0 p-0 text-left disabled:cursor-default disabled:opacity-40",
        !paintsBackground(className) && "bg-transparent",
        className,
      )}
      onPointerEnter={() => setState((s) => ({ ...s, hovered: true }))}
      onPointerLeave={() => setState({ pressed: false, hovered: false })}
      onPointerDown={() => setState((s) => ({ ...s, pressed: true }))}
      onPointerUp={() => setState((s) => ({ ...s, pressed: false }))}
      onClick={() => {
        if (disabled) return;
        feedback();
        onPress?.();
      }}
      {...rest}
    >
      {typeof children === "function" ? children(state) : children}
      {opacity > 0 && (
        <span
          aria-hidden="true"
          data-state-layer=""
          className={cx("pointer-events-none absolute inset-0", cornersOf(className))}
          style={{ background: withAlpha(theme.palette[contentRole], STATE_LAYER_ALPHA), opacity }}
        />
      )}
    </button>
  );
});

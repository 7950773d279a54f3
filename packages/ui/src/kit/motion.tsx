import { useEffect, useState, type CSSProperties, type ReactNode } from "react";

/** Fades and scales its content in after the delay; shows it at once when not animated. */
export function PopIn({ animated, delay = 0, children }: { animated: boolean; delay?: number; children: ReactNode }) {
  const [shown, setShown] = useState(!animated);
  useEffect(() => {
    if (!animated) return setShown(true);
    setShown(false);
    const timer = setTimeout(() => setShown(true), delay);
    return () => clearTimeout(timer);
  }, [animated, delay]);
  const style: CSSProperties = {
    opacity: shown ? 1 : 0,
    transform: `scale(${shown ? 1 : 0.9})`,
    transition: animated ? "opacity 420ms cubic-bezier(0.34, 1.4, 0.64, 1), transform 420ms cubic-bezier(0.34, 1.4, 0.64, 1)" : undefined,
  };
  return <div style={style}>{children}</div>;
}

/** Angle in degrees, distance as a share of the radius, size in pixels. */
export const SPARKLES: readonly [number, number, number][] = [
  [-80, 1.02, 10], [-35, 0.95, 7], [10, 1.05, 12], [55, 0.92, 8], [120, 1.04, 11], [165, 0.96, 7], [210, 1.03, 9], [250, 0.9, 6],
];
const SPARKLE_STEP_MS = 450;
const SPARKLE_GAP_MS = 300;

export function Sparkles({ animated, radius, colour }: { animated: boolean; radius: number; colour: string }) {
  const cycle = SPARKLE_STEP_MS * 2 + SPARKLE_GAP_MS * (SPARKLES.length - 1);
  return (
    <div aria-hidden="true" className="pointer-events-none absolute inset-0">
      {SPARKLES.map(([angle, distance, size], i) => {
        const rad = (angle * Math.PI) / 180;
        const style: CSSProperties = {
          position: "absolute",
          left: `calc(50% + ${Math.cos(rad) * distance * radius - size / 2}px)`,
          top: `calc(50% + ${Math.sin(rad) * distance * radius - size / 2}px)`,
          width: size,
          height: size,
          borderRadius: size / 5,
          background: colour,
          transform: "rotate(45deg)",
          opacity: animated ? 0 : 0.6,
          animation: animated ? `lm-sparkle ${cycle}ms ${i * SPARKLE_GAP_MS}ms infinite` : undefined,
        };
        return <span key={i} style={style} />;
      })}
    </div>
  );
}

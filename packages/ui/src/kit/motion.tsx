import { useEffect, useState, type CSSProperties, type ReactNode } from "react";

export interface Spring {
  stiffness: number;
  damping: number;
  mass: number;
}

/** A spring given by tension and friction as the Origami design tool states them. */
export function origamiSpring(tension: number, friction: number): Spring {
  return { stiffness: (tension - 30) * 3.62 + 194, damping: (friction - 8) * 3 + 25, mass: 1 };
}

export const POP_IN_SPRING = origamiSpring(60, 7);
const REST_DISTANCE = 0.001;

/** The spring's value `ms` after it left 0 at rest for 1, and whether it has come to rest there. */
export function springAt(spring: Spring, ms: number): { value: number; done: boolean } {
  const t = Math.max(0, ms) / 1000;
  const omega = Math.sqrt(spring.stiffness / spring.mass);
  const zeta = spring.damping / (2 * Math.sqrt(spring.stiffness * spring.mass));
  let offset: number;
  let speed: number;
  if (zeta < 1) {
    const omegaD = omega * Math.sqrt(1 - zeta * zeta);
    const decay = Math.exp(-zeta * omega * t);
    offset = decay * (Math.cos(omegaD * t) + ((zeta * omega) / omegaD) * Math.sin(omegaD * t));
    speed = decay * (omega * omega / omegaD) * Math.sin(omegaD * t);
  } else {
    const decay = Math.exp(-omega * t);
    offset = decay * (1 + omega * t);
    speed = decay * omega * omega * t;
  }
  const done = t > 0 && Math.abs(offset) < REST_DISTANCE && Math.abs(speed) < REST_DISTANCE;
  return { value: done ? 1 : 1 - offset, done };
}

export function popInStyle(value: number): CSSProperties {
  return { opacity: Math.min(1, Math.max(0, value)), transform: `scale(${0.9 + 0.1 * value})` };
}

/** Fades and scales its content in on a spring after the delay; shows it at once when not animated. */
export function PopIn({ animated, delay = 0, children }: { animated: boolean; delay?: number; children: ReactNode }) {
  const [value, setValue] = useState(animated ? 0 : 1);
  useEffect(() => {
    if (!animated) return setValue(1);
    setValue(0);
    let frame = 0;
    let start: number | null = null;
    const step = (now: number) => {
      start ??= now;
      const at = springAt(POP_IN_SPRING, now - start);
      setValue(at.value);
      if (!at.done) frame = requestAnimationFrame(step);
    };
    const timer = setTimeout(() => (frame = requestAnimationFrame(step)), delay);
    return () => {
      clearTimeout(timer);
      cancelAnimationFrame(frame);
    };
  }, [animated, delay]);
  return <div style={popInStyle(value)}>{children}</div>;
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

// Keyboard rules shared by every group of tabs or options.
import { useCallback, useRef, type KeyboardEvent } from "react";

export const FOCUSABLE_BY_CODE = -1;
export const FOCUSABLE_BY_KEYBOARD = 0;

export function domElement<T extends HTMLElement>(ref: T | null): T | null {
  return ref;
}

export function arrowTarget(key: string, index: number, count: number): number | null {
  if (count <= 0) return null;
  switch (key) {
    case "ArrowRight":
    case "ArrowDown":
      return (index + 1) % count;
    case "ArrowLeft":
    case "ArrowUp":
      return (index - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

export function groupKeys(index: number, count: number, select: (i: number) => void, focus: (i: number) => void) {
  return (event: KeyboardEvent) => {
    if (event.key === " ") {
      event.preventDefault();
      select(index);
      return;
    }
    const target = arrowTarget(event.key, index, count);
    if (target === null) return;
    event.preventDefault();
    select(target);
    focus(target);
  };
}

export function onSpace(run: () => void) {
  return (event: KeyboardEvent) => {
    if (event.key === " ") {
      event.preventDefault();
      run();
    }
  };
}

export function useRovingFocus() {
  const elements = useRef<(HTMLElement | null)[]>([]);
  const ref = useCallback((index: number) => (element: HTMLElement | null) => void (elements.current[index] = element), []);
  const focus = useCallback((index: number) => domElement(elements.current[index] ?? null)?.focus(), []);
  return { ref, focus };
}

// The frame of every dialog: a modal box over the scrim that keeps the keyboard inside.
import { useEffect, useId, useLayoutEffect, useRef, type ReactNode, type RefObject } from "react";
import { Heading } from "../kit/text";
import { desktopScrim } from "../kit/palette";
import { useTheme } from "../kit/theme";

export const DIALOG_FOCUSABLE = '[tabindex]:not([tabindex="-1"]), input, textarea, button, a[href]';

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(DIALOG_FOCUSABLE)].filter(
    (el) => !el.hasAttribute("disabled") && el.getAttribute("aria-disabled") !== "true",
  );
}

/** Focus placed in the frame and given back after; Escape and Tab handled on the whole document. */
export function useModalKeyboard(frame: RefObject<HTMLElement | null>, onEscape: () => void, initialFocusId?: string): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const remembered = useRef<HTMLElement | null>(null);

  useLayoutEffect(() => {
    const root = frame.current;
    if (!root) return;
    const active = document.activeElement as HTMLElement | null;
    if (active && !root.contains(active)) remembered.current = active;
    const initial = initialFocusId ? document.getElementById(initialFocusId) : null;
    const target = initial && root.contains(initial) ? initial : focusableIn(root)[0];
    target?.focus();
  }, [frame, initialFocusId]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const root = frame.current;
      if (!root) return;
      if (event.key === "Escape") {
        event.preventDefault();
        escape.current();
        return;
      }
      if (event.key !== "Tab") return;
      const members = focusableIn(root);
      if (members.length === 0) return;
      event.preventDefault();
      const at = members.indexOf(document.activeElement as HTMLElement);
      const last = members.length - 1;
      const next = event.shiftKey ? (at <= 0 ? last : at - 1) : at < 0 || at === last ? 0 : at + 1;
      members[next]!.focus();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      const back = remembered.current;
      if (back && back.isConnected) back.focus();
    };
  }, [frame]);
}

export interface DialogFrameProps {
  title: string;
  actions?: ReactNode;
  children?: ReactNode;
  onEscape: () => void;
  initialFocusId?: string;
}

export function DialogFrame({ title, actions, children, onEscape, initialFocusId }: DialogFrameProps) {
  const theme = useTheme();
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useModalKeyboard(box, onEscape, initialFocusId);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center p-6" style={{ background: desktopScrim[theme.scheme] }}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className="flex max-h-full w-full min-w-[280px] max-w-[560px] flex-col overflow-hidden rounded-dialog bg-surface-container-high"
      >
        <div className="flex flex-col gap-4 overflow-y-auto px-6 pt-6">
          <Heading id={titleId}>{title}</Heading>
          {children}
        </div>
        <div className="flex flex-wrap justify-end gap-2 px-6 py-4">{actions}</div>
      </div>
    </div>
  );
}

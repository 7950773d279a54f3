import { useEffect, useId, useRef, type ReactNode } from "react";
import { useTheme } from "./theme";
import { Icon } from "./icon";
import { Heading } from "./text";

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export interface DialogProps {
  title: string;
  glyph?: string;
  children?: ReactNode;
  actions?: ReactNode;
  placement?: "center" | "top";
  scrim?: string;
  onClose?: () => void;
  id?: string;
}

/** A modal layer: Tab stays inside, Escape closes, and the focus goes back where it was. */
export function Dialog({ title, glyph, children, actions, placement = "center", scrim, onClose, id }: DialogProps) {
  const theme = useTheme();
  const panel = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = panel.current?.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? panel.current)?.focus();
    return () => {
      if (before && document.contains(before)) before.focus();
    };
  }, []);

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape" && onCloseRef.current) {
      event.preventDefault();
      event.stopPropagation();
      onCloseRef.current();
      return;
    }
    if (event.key !== "Tab" || !panel.current) return;
    const members = [...panel.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (members.length === 0) {
      event.preventDefault();
      return;
    }
    const firstMember = members[0]!;
    const lastMember = members[members.length - 1]!;
    const active = document.activeElement;
    if (event.shiftKey && (active === firstMember || !panel.current.contains(active))) {
      event.preventDefault();
      lastMember.focus();
    } else if (!event.shiftKey && (active === lastMember || !panel.current.contains(active))) {
      event.preventDefault();
      firstMember.focus();
    }
  };

  return (
    <div
      className={`fixed inset-0 z-50 flex justify-center p-6 ${placement === "top" ? "items-start pt-12" : "items-center"}`}
      style={{ background: scrim ?? theme.palette.scrim }}
      onKeyDown={onKeyDown}
    >
      <div
        ref={panel}
        id={id}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className="flex max-h-full w-full min-w-[280px] max-w-[560px] flex-col overflow-hidden rounded-dialog bg-surface-container-high outline-none"
      >
        <div className="flex flex-col gap-4 overflow-y-auto px-6 pt-6">
          {glyph && (
            <div className="flex justify-center">
              <Icon name={glyph} size={24} tone="onSurfaceVariant" />
            </div>
          )}
          <Heading id={titleId} align={glyph ? "center" : "start"}>
            {title}
          </Heading>
          {children}
        </div>
        <div className="flex flex-wrap justify-end gap-2 px-6 py-4">{actions}</div>
      </div>
    </div>
  );
}

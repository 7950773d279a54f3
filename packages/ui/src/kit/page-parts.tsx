// The page frame, sections, row lists, banners and busy buttons the pages share.
import { useId, type ReactNode } from "react";
import { Button, type ButtonProps } from "./button";
import { Icon } from "./icon";
import { LoadingIndicator } from "./status";
import { cx, Heading, Text } from "./text";
import type { Tone } from "./tokens";

export type Severity = "error" | "warning" | "info";

export function Page({ title, subtitle, actions, children }: { title: string; subtitle?: string; actions?: ReactNode; children?: ReactNode }) {
  return (
    <div className="min-h-full px-10 pb-10 pt-8">
      <div className="mx-auto flex w-full max-w-[880px] flex-col gap-6">
        <header className="flex flex-wrap items-start justify-between gap-4">
          <div className="flex min-w-[280px] flex-1 flex-col gap-1">
            <Heading level={1} variant="headlineMedium">
              {title}
            </Heading>
            {subtitle && <Text tone="onSurfaceVariant">{subtitle}</Text>}
          </div>
          {actions && <div className="flex flex-wrap items-center gap-2">{actions}</div>}
        </header>
        {children}
      </div>
    </div>
  );
}

export function Section({ title, actions, children }: { title: string; actions?: ReactNode; children?: ReactNode }) {
  const id = useId();
  return (
    <section aria-labelledby={id} className="flex flex-col gap-3">
      <div className="flex flex-wrap items-center justify-between gap-2">
        <Heading id={id} level={2} variant="titleSmall" tone="primary">
          {title}
        </Heading>
        {actions}
      </div>
      {children}
    </section>
  );
}

export function RowList({ label, children }: { label: string; children?: ReactNode }) {
  return (
    <div role="list" aria-label={label} className="flex flex-col gap-[2px]">
      {children}
    </div>
  );
}

export function BusyButton({ busyLabel, disabled, ...button }: ButtonProps & { busyLabel?: string | null }) {
  if (!busyLabel) return <Button {...button} disabled={disabled} />;
  return (
    <span className="inline-flex items-center gap-2">
      <span role="status" aria-live="polite" className="inline-flex">
        <LoadingIndicator kind="small" name={busyLabel} />
      </span>
      <Button {...button} label={busyLabel} accessibleName={busyLabel} disabled />
    </span>
  );
}

const SEVERITY: Record<Severity, { container: string; tone: Tone; glyph: string }> = {
  error: { container: "bg-error-container", tone: "onErrorContainer", glyph: "error" },
  warning: { container: "bg-warning-container", tone: "onWarningContainer", glyph: "warning" },
  info: { container: "bg-primary-container", tone: "onPrimaryContainer", glyph: "info" },
};

export interface BannerProps {
  severity: Severity;
  title: string;
  message: string;
  detail?: string | null;
  hint?: string | null;
  action?: ReactNode;
}

export function Banner({ severity, title, message, detail, hint, action }: BannerProps) {
  const look = SEVERITY[severity];
  return (
    <div
      role={severity === "error" ? "alert" : "status"}
      aria-live="polite"
      className={cx("flex flex-wrap items-start gap-4 rounded-card px-5 py-4", look.container)}
    >
      <Icon name={look.glyph} size={24} tone={look.tone} />
      <div className="flex min-w-[240px] flex-1 flex-col gap-1">
        <Text variant="titleMedium" tone={look.tone}>
          {title}
        </Text>
        <Text tone={look.tone}>{message}</Text>
        {hint && <Text tone={look.tone}>{hint}</Text>}
        {detail && (
          <Text variant="bodySmall" tone={look.tone} breakAnywhere className="select-text">
            {detail}
          </Text>
        )}
      </div>
      {action && <div className="flex items-center self-center">{action}</div>}
    </div>
  );
}

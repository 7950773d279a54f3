// Page frame, sections, banners and busy buttons of the settings, help and introduction screens.
import type { ReactNode } from "react";
import { Button, type ButtonProps } from "../kit/button";
import { Icon } from "../kit/icon";
import { LoadingIndicator } from "../kit/status";
import { cx, Heading, Text } from "../kit/text";
import type { BannerSeverity } from "../help/update";

export function Page({ title, subtitle, actions, children }: { title: string; subtitle?: string; actions?: ReactNode; children?: ReactNode }) {
  return (
    <div className="px-10 pb-10 pt-8">
      <div className="mx-auto flex w-full max-w-[880px] flex-col gap-6">
        <div className="flex flex-wrap items-center justify-between gap-4">
          <div className="flex min-w-[280px] flex-1 flex-col gap-1">
            <Heading level={1} variant="headlineMedium">
              {title}
            </Heading>
            {subtitle && <Text tone="onSurfaceVariant">{subtitle}</Text>}
          </div>
          {actions && <div className="flex flex-wrap items-center gap-2">{actions}</div>}
        </div>
        {children}
      </div>
    </div>
  );
}

export function Section({ title, actions, children }: { title: string; actions?: ReactNode; children?: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <div className={cx("flex flex-wrap items-center justify-between gap-2", actions ? "min-h-[48px]" : "pt-2")}>
        <Heading level={2} variant="titleSmall" tone="primary" className="px-1">
          {title}
        </Heading>
        {actions}
      </div>
      {children}
    </section>
  );
}

export interface BusyButtonProps extends ButtonProps {
  busyLabel?: string | null;
}

/** A button that, while busy, is disabled behind a polite status with a small spinner. */
export function BusyButton({ busyLabel, disabled, ...rest }: BusyButtonProps) {
  if (!busyLabel) return <Button disabled={disabled} {...rest} />;
  return (
    <span className="flex items-center gap-2">
      <span role="status" aria-live="polite" className="flex items-center">
        <LoadingIndicator name={busyLabel} kind="small" />
      </span>
      <Button {...rest} label={busyLabel} disabled />
    </span>
  );
}

const SEVERITY: Record<BannerSeverity, { container: string; glyph: string; tone: "onErrorContainer" | "onWarningContainer" | "onPrimaryContainer" }> = {
  error: { container: "bg-error-container", glyph: "error", tone: "onErrorContainer" },
  warning: { container: "bg-warning-container", glyph: "warning", tone: "onWarningContainer" },
  info: { container: "bg-primary-container", glyph: "info", tone: "onPrimaryContainer" },
};

export interface BannerProps {
  severity: BannerSeverity;
  title: string;
  message?: string | null;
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
      className={cx("flex flex-wrap items-start gap-3 rounded-list px-5 py-4", look.container)}
    >
      <Icon name={look.glyph} size={24} tone={look.tone} />
      <div className="flex min-w-[200px] flex-1 flex-col gap-1">
        <Text variant="titleSmall" tone={look.tone}>
          {title}
        </Text>
        {message && <Text tone={look.tone}>{message}</Text>}
        {hint && <Text variant="bodySmall" tone={look.tone}>{hint}</Text>}
        {detail && (
          <Text variant="bodySmall" tone={look.tone} breakAnywhere className="select-text">
            {detail}
          </Text>
        )}
      </div>
      {action && <div className="flex items-center">{action}</div>}
    </div>
  );
}

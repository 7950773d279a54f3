import QRCode from "qrcode";
import { useMemo } from "react";
import { Icon } from "./icon";
import { cx, Text } from "./text";
import type { Tone } from "./tokens";

export type ChipTone = "neutral" | "success" | "warning" | "error" | "info" | "plain";

const CHIP: Record<ChipTone, { container: string; label: Tone; glyph: Tone }> = {
  neutral: { container: "border border-solid border-outline-variant", label: "onSurfaceVariant", glyph: "onSurfaceVariant" },
  success: { container: "bg-success-container", label: "onSuccessContainer", glyph: "onSuccessContainer" },
  warning: { container: "bg-warning-container", label: "onWarningContainer", glyph: "onWarningContainer" },
  error: { container: "bg-error-container", label: "onErrorContainer", glyph: "onErrorContainer" },
  info: { container: "bg-primary-container", label: "onPrimaryContainer", glyph: "onPrimaryContainer" },
  plain: { container: "bg-surface-container-lowest", label: "onSurface", glyph: "primary" },
};

export function StatusChip({ glyph, label, tone = "neutral" }: { glyph: string; label: string; tone?: ChipTone }) {
  const c = CHIP[tone];
  return (
    <span className={cx("inline-flex items-center gap-2 px-3 py-1", tone === "plain" ? "rounded-chip" : "rounded-8", c.container)}>
      <Icon name={glyph} size={18} tone={c.glyph} />
      <Text variant={tone === "plain" ? "titleSmall" : "labelLarge"} tone={c.label}>
        {label}
      </Text>
    </span>
  );
}

export function LoadingIndicator({ name, kind = "contained" }: { name: string; kind?: "contained" | "small" }) {
  if (kind === "small") {
    return (
      <span role="progressbar" aria-label={name} className="inline-block h-5 w-5 animate-spin rounded-full border-2 border-solid border-primary border-t-transparent" />
    );
  }
  return (
    <span role="progressbar" aria-label={name} className="flex h-[72px] w-[72px] items-center justify-center rounded-full bg-primary-container">
      <span className="h-10 w-10 animate-spin rounded-full border-4 border-solid border-on-primary-container border-t-transparent" />
    </span>
  );
}

export interface QrRun {
  start: number;
  length: number;
}

/** Runs of dark modules, row by row, of the value's QR code at error-correction level L. */
export function qrRuns(value: string): { size: number; rows: QrRun[][] } {
  const code = QRCode.create(value, { errorCorrectionLevel: "L" });
  const size = code.modules.size;
  const rows: QrRun[][] = [];
  for (let y = 0; y < size; y++) {
    const row: QrRun[] = [];
    let start = -1;
    for (let x = 0; x <= size; x++) {
      const dark = x < size && code.modules.get(y, x) === 1;
      if (dark && start < 0) start = x;
      if (!dark && start >= 0) {
        row.push({ start, length: x - start });
        start = -1;
      }
    }
    rows.push(row);
  }
  return { size, rows };
}

export function QrCode({ value, size, name }: { value: string; size: number; name: string }) {
  const runs = useMemo(() => qrRuns(value), [value]);
  const module = size / (runs.size + 8);
  return (
    <svg role="img" aria-label={name} width={size} height={size} viewBox={`0 0 ${size} ${size}`}>
      <rect width={size} height={size} rx={8} fill="#FFFFFF" />
      {runs.rows.flatMap((row, y) =>
        row.map((run) => (
          <rect
            key={`${y}-${run.start}`}
            x={(run.start + 4) * module}
            y={(y + 4) * module}
            width={run.length * module + 0.5}
            height={module + 0.5}
            fill="#000000"
          />
        )),
      )}
    </svg>
  );
}

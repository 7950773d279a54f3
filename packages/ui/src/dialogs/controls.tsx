// Form controls shared by the dialogs and the settings page.
import { useId, type ReactNode } from "react";
import { Tappable } from "../kit/tappable";
import { cx, Text } from "../kit/text";
import { FOCUSABLE_BY_CODE, FOCUSABLE_BY_KEYBOARD, groupKeys, onSpace, useRovingFocus } from "../kit/focus";

export interface Choice<T extends string> {
  value: T;
  label: string;
  nativeID?: string;
}

export interface ChoiceGroupProps<T extends string> {
  label: string;
  choices: readonly Choice<T>[];
  value: T | null;
  onChange: (value: T) => void;
}

export function ChoiceGroup<T extends string>({ label, choices, value, onChange }: ChoiceGroupProps<T>) {
  const { ref, focus } = useRovingFocus();
  const chosen = choices.findIndex((c) => c.value === value);
  const tabStop = chosen >= 0 ? chosen : 0;
  const select = (i: number) => {
    const choice = choices[i];
    if (choice) onChange(choice.value);
  };
  return (
    <div role="radiogroup" aria-label={label} className="flex flex-wrap gap-2">
      {choices.map((c, i) => {
        const on = i === chosen;
        return (
          <Tappable
            key={c.value}
            ref={ref(i)}
            id={c.nativeID}
            role="radio"
            aria-checked={on}
            aria-label={c.label}
            tabIndex={i === tabStop ? FOCUSABLE_BY_KEYBOARD : FOCUSABLE_BY_CODE}
            onPress={() => onChange(c.value)}
            onKeyDown={groupKeys(i, choices.length, select, focus)}
            contentRole={on ? "onSecondaryContainer" : "onSurface"}
            className="flex min-h-[48px] items-center rounded-full"
          >
            {/* The chip's own border and fill: the button itself is drawn without them. */}
            <span
              className={cx(
                "flex min-h-[48px] items-center gap-3 rounded-full border border-solid px-4",
                on ? "border-primary bg-secondary-container" : "border-outline",
              )}
            >
              <span aria-hidden="true" className={cx("flex h-[18px] w-[18px] shrink-0 items-center justify-center rounded-full border-2 border-solid", on ? "border-primary" : "border-on-surface-variant")}>
                {on && <span className="h-2 w-2 rounded-full bg-primary" />}
              </span>
              <Text variant="labelLarge" tone={on ? "onSecondaryContainer" : "onSurface"}>
                {c.label}
              </Text>
            </span>
          </Tappable>
        );
      })}
    </div>
  );
}

export function CheckBox({ label, checked, onChange }: { label: string; checked: boolean; onChange: (checked: boolean) => void }) {
  return (
    <Tappable
      role="checkbox"
      aria-checked={checked}
      aria-label={label}
      onPress={() => onChange(!checked)}
      onKeyDown={onSpace(() => onChange(!checked))}
      className="flex min-h-[48px] items-center gap-3 rounded-8 px-1"
    >
      <span
        aria-hidden="true"
        className={cx("flex h-5 w-5 items-center justify-center rounded-2 border-2 border-solid", checked ? "border-primary bg-primary" : "border-on-surface-variant")}
      >
        {checked && (
          <svg width="14" height="14" viewBox="0 0 14 14" className="text-on-primary">
            <path d="M2.5 7.5l3 3 6-7" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
          </svg>
        )}
      </span>
      <Text>{label}</Text>
    </Tappable>
  );
}

export interface SwitchRowProps {
  title: string;
  body?: string;
  value: boolean;
  onChange: (value: boolean) => void;
  disabled?: boolean;
  accessibilityLabel?: string;
}

export function SwitchRow({ title, body, value, onChange, disabled, accessibilityLabel }: SwitchRowProps) {
  const titleId = useId();
  return (
    <div className="flex min-h-[64px] items-center gap-4 py-2">
      <div className="flex min-w-0 flex-1 flex-col">
        <Text id={titleId} variant="bodyLarge">
          {title}
        </Text>
        {body && <Text tone="onSurfaceVariant">{body}</Text>}
      </div>
      <Tappable
        role="switch"
        aria-checked={value}
        aria-label={accessibilityLabel ?? title}
        disabled={disabled}
        onPress={() => onChange(!value)}
        className="flex min-h-[48px] min-w-[52px] items-center justify-center rounded-full"
      >
        <span className={cx("flex h-8 w-[52px] items-center rounded-full px-1", value ? "justify-end bg-primary" : "justify-start border-2 border-solid border-outline bg-surface-container-highest")}>
          <span className={cx("rounded-full", value ? "h-6 w-6 bg-on-primary" : "h-4 w-4 bg-outline")} />
        </span>
      </Tappable>
    </div>
  );
}

export function SettingsCard({ children }: { children?: ReactNode }) {
  return <div className="flex flex-col rounded-card bg-surface-container-lowest px-5 py-2">{children}</div>;
}

export function Divider() {
  return <div role="separator" className="h-px bg-outline-variant" />;
}

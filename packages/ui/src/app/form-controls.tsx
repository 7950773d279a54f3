// Settings cards, dividers, switch rows and choice groups.
import { useId, type ReactNode } from "react";
import { Tappable } from "../kit/tappable";
import { cx, Text } from "../kit/text";
import { FOCUSABLE_BY_CODE, FOCUSABLE_BY_KEYBOARD, groupKeys, useRovingFocus } from "./focus";

export function SettingsCard({ children }: { children?: ReactNode }) {
  return (
    <div className="flex flex-col rounded-card bg-surface-container-lowest px-5 py-2">
      {children}
    </div>
  );
}

export function Divider() {
  return <div role="separator" className="h-px w-full bg-outline-variant" />;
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
      <div className="flex min-w-0 flex-1 flex-col gap-0.5">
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
        layer={false}
        onPress={() => onChange(!value)}
        className="flex h-12 w-16 shrink-0 items-center justify-center rounded-full"
      >
        <span className={cx("relative flex h-8 w-[52px] items-center rounded-full", value ? "bg-primary" : "border-2 border-solid border-outline bg-surface-container-highest")}>
          <span
            className={cx(
              "absolute rounded-full transition-all",
              value ? "left-[24px] h-6 w-6 bg-on-primary" : "left-[6px] h-4 w-4 bg-outline",
            )}
          />
        </span>
      </Tappable>
    </div>
  );
}

export interface Choice<T extends string> {
  value: T;
  label: string;
  nativeID?: string;
}

export function ChoiceGroup<T extends string>({
  label,
  choices,
  value,
  onChange,
}: {
  label: string;
  choices: readonly Choice<T>[];
  value: T | null;
  onChange: (value: T) => void;
}) {
  const { ref, focus } = useRovingFocus();
  const chosen = choices.findIndex((c) => c.value === value);
  const stop = chosen >= 0 ? chosen : 0;
  // Sent even when it equals the shown value: that may still wait for the shell's answer to a step before.
  const select = (i: number) => {
    const choice = choices[i];
    if (choice) onChange(choice.value);
  };
  return (
    <div role="radiogroup" aria-label={label} className="flex flex-wrap gap-2 py-2">
      {choices.map((choice, i) => {
        const on = i === chosen;
        return (
          <Tappable
            key={choice.value}
            ref={ref(i)}
            id={choice.nativeID}
            role="radio"
            aria-checked={on}
            aria-label={choice.label}
            tabIndex={i === stop ? FOCUSABLE_BY_KEYBOARD : FOCUSABLE_BY_CODE}
            contentRole={on ? "onSecondaryContainer" : "onSurfaceVariant"}
            onPress={() => select(i)}
            onKeyDown={groupKeys(i, choices.length, select, focus)}
            className="flex min-h-[40px] items-center rounded-full"
          >
            <span
              className={cx(
                "flex min-h-[40px] items-center gap-2 rounded-full border border-solid px-4 py-2",
                on ? "border-primary bg-secondary-container" : "border-outline-variant",
              )}
            >
              <span className={cx("flex h-[18px] w-[18px] shrink-0 items-center justify-center rounded-full border-2 border-solid", on ? "border-primary" : "border-outline")}>
                {on && <span className="h-2 w-2 rounded-full bg-primary" />}
              </span>
              <Text variant="labelLarge" tone={on ? "onSecondaryContainer" : "onSurfaceVariant"}>
                {choice.label}
              </Text>
            </span>
          </Tappable>
        );
      })}
    </div>
  );
}

import { useId, useState, type InputHTMLAttributes } from "react";
import { Icon } from "./icon";
import { Tappable } from "./tappable";
import { cx, Text } from "./text";

export const PASSWORD_MAX_BYTES = 4096;

/** The longest prefix of whole characters whose UTF-8 form fits in maxBytes. */
export function clampUtf8Bytes(text: string, maxBytes: number): string {
  const encoder = new TextEncoder();
  if (encoder.encode(text).length <= maxBytes) return text;
  let bytes = 0;
  let out = "";
  for (const ch of text) {
    const size = encoder.encode(ch).length;
    if (bytes + size > maxBytes) break;
    bytes += size;
    out += ch;
  }
  return out;
}

/** The longest prefix of at most max whole characters (code points). */
export function clampCharacters(text: string, max: number): string {
  const chars = [...text];
  return chars.length <= max ? text : chars.slice(0, max).join("");
}

export interface TextFieldProps {
  label: string;
  value: string;
  onChange: (value: string) => void;
  hint?: string;
  error?: string | null;
  onSubmit?: () => void;
  keyboard?: InputHTMLAttributes<HTMLInputElement>["inputMode"];
  autoFocus?: boolean;
  hidden?: boolean;
  autofill?: string;
  /** Limit in characters (code points). */
  maxLength?: number;
  /** Limit in UTF-8 bytes, as the shell counts. */
  maxBytes?: number;
  editable?: boolean;
  trailing?: { glyph: string; label: string; onPress: () => void };
  id?: string;
}

export function TextField({
  label, value, onChange, hint, error, onSubmit, keyboard, autoFocus, hidden, autofill, maxLength, maxBytes, editable = true, trailing, id,
}: TextFieldProps) {
  const inputId = useId();
  const [focused, setFocused] = useState(false);
  const border = error ? "border-2 border-error" : focused ? "border-2 border-primary" : "border border-outline";
  const limit = (text: string) => {
    let out = maxLength === undefined ? text : clampCharacters(text, maxLength);
    if (maxBytes !== undefined) out = clampUtf8Bytes(out, maxBytes);
    return out;
  };
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id ?? inputId} className={cx("text-body-small", error ? "text-error" : "text-primary")}>
        {label}
      </label>
      <div className={cx("flex min-h-[56px] items-center rounded-2 border-solid", border)}>
        <input
          id={id ?? inputId}
          aria-label={label}
          className={cx("text-body-large text-on-surface min-w-0 flex-1 bg-transparent px-4 py-3 outline-none", !editable && "opacity-60")}
          value={value}
          readOnly={!editable}
          type={hidden ? "password" : "text"}
          inputMode={keyboard}
          autoFocus={autoFocus}
          autoComplete={autofill}
          autoCapitalize="off"
          autoCorrect="off"
          spellCheck={false}
          aria-invalid={error ? true : undefined}
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
          onChange={(e) => onChange(limit(e.target.value))}
          onKeyDown={(e) => {
            if (e.key === "Enter" && onSubmit) {
              e.preventDefault();
              onSubmit();
            }
          }}
        />
        {trailing && (
          <Tappable aria-label={trailing.label} onPress={trailing.onPress} contentRole="onSurfaceVariant" className="flex h-12 w-12 items-center justify-center rounded-full">
            <span className="flex h-10 w-10 items-center justify-center rounded-full">
              <Icon name={trailing.glyph} size={24} tone="onSurfaceVariant" />
            </span>
          </Tappable>
        )}
      </div>
      {error ? (
        <div className="flex items-center gap-1" aria-live="polite">
          <Icon name="error" size={16} tone="error" />
          <Text variant="bodySmall" tone="error">
            {error}
          </Text>
        </div>
      ) : hint ? (
        <Text variant="bodySmall" tone="onSurfaceVariant">
          {hint}
        </Text>
      ) : null}
    </div>
  );
}

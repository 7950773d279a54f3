import { createContext, useContext, type HTMLAttributes, type ReactNode } from "react";
import { toneClass, variantClass, type TextVariant, type Tone } from "./tokens";

export const KeepTogetherContext = createContext<readonly string[]>([]);

export interface Run {
  text: string;
  keep: boolean;
}

export function keepTogetherRuns(text: string, phrases: readonly string[]): Run[] {
  const wanted = phrases.filter((p) => p !== "");
  if (wanted.length === 0 || !wanted.some((p) => text.includes(p))) return [{ text, keep: false }];
  const runs: Run[] = [];
  let plain = "";
  let i = 0;
  while (i < text.length) {
    const phrase = wanted.find((p) => text.startsWith(p, i));
    if (phrase) {
      if (plain) runs.push({ text: plain, keep: false });
      plain = "";
      runs.push({ text: phrase, keep: true });
      i += phrase.length;
    } else {
      plain += text[i];
      i += 1;
    }
  }
  if (plain) runs.push({ text: plain, keep: false });
  return runs;
}

// A number with the word before it and its unit after it ("Battery 35%", "delay 4.5 ms"): a line
// never breaks inside. The word before is at most 12 characters, so that a run in a script
// written without spaces stays short.
const VALUE_RUN = /(?:\S{1,12} )?\d[\d.,]*(?: ?[^\s\d]{1,8})?/gu;

/** The value runs of a text: each is drawn as a run that never wraps, like a kept phrase. */
export function valueRuns(text: string): string[] {
  return [...text.matchAll(VALUE_RUN)].map((m) => m[0]).filter((run) => run.includes(" ") || UNSPACED_SCRIPT.test(run));
}

// Scripts written without spaces between words, where a line may break between any two
// characters.
const UNSPACED_SCRIPT = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\u30FC]/u;

export function cx(...parts: (string | false | null | undefined)[]): string {
  return parts.filter(Boolean).join(" ");
}

export interface TextProps extends Omit<HTMLAttributes<HTMLElement>, "children"> {
  variant?: TextVariant;
  tone?: Tone;
  align?: "center" | "start";
  breakAnywhere?: boolean;
  as?: "span" | "p" | "div" | "h1" | "h2" | "h3" | "label";
  children?: ReactNode;
}

export function Text({ variant = "bodyMedium", tone = "onSurface", align, breakAnywhere, as = "span", className, children, ...rest }: TextProps) {
  const phrases = useContext(KeepTogetherContext);
  const Tag = as;
  const content =
    typeof children === "string"
      ? keepTogetherRuns(children, [...phrases, ...valueRuns(children)]).map((run, i) =>
          run.keep ? (
            <span key={i} className="whitespace-nowrap">
              {run.text}
            </span>
          ) : (
            run.text
          ),
        )
      : children;
  return (
    <Tag
      className={cx(
        variantClass(variant),
        toneClass(tone),
        align === "center" && "text-center",
        breakAnywhere && "min-w-0 shrink [overflow-wrap:anywhere]",
        as === "span" && "block",
        className,
      )}
      {...rest}
    >
      {content}
    </Tag>
  );
}

export function Heading({ variant = "headlineSmall", level = 2, ...rest }: TextProps & { level?: 1 | 2 | 3 }) {
  const as = level === 1 ? "h1" : level === 2 ? "h2" : "h3";
  return <Text variant={variant} as={as} className={cx("m-0", rest.className)} {...rest} />;
}

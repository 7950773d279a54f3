export const NICKNAME_MAX = 40;

export type NicknameCheck = { ok: true; nickname: string } | { ok: false; problem: "controlCharacter" | "tooLong" };

/** Code points of a text: a letter outside the basic plane counts once. */
export function characterCount(text: string): number {
  return [...text].length;
}

/** The trimmed nickname (empty clears it), or why it is refused. */
export function nicknameCheck(input: string): NicknameCheck {
  const trimmed = input.trim();
  if (/[\u0000-\u001f\u007f-\u009f]/.test(trimmed)) return { ok: false, problem: "controlCharacter" };
  if (characterCount(trimmed) > NICKNAME_MAX) return { ok: false, problem: "tooLong" };
  return { ok: true, nickname: trimmed };
}

/** The nickname to store (trimmed; empty clears it), or null when the text is refused. */
export function checkNickname(input: string): string | null {
  const check = nicknameCheck(input);
  return check.ok ? check.nickname : null;
}

export const NICKNAME_MAX = 40;

/** The nickname to store (trimmed; empty clears it), or null when the text is refused. */
export function checkNickname(input: string): string | null {
  const trimmed = input.trim();
  if ([...trimmed].length > NICKNAME_MAX) return null;
  if (/[\u0000-\u001f\u007f-\u009f]/.test(trimmed)) return null;
  return trimmed;
}

// What the account section shows for an account view and the page's own last error.
import type { AccountView } from "../bridge/schemas";
import { words, type Words } from "../texts/words";

export const ACCOUNT_ERROR_CODES = [
  "invalidEmail",
  "network",
  "wrongLink",
  "expiredLink",
  "linkTimedOut",
  "sessionEnded",
  "notConfigured",
  "wrongPassword",
  "tooManyAttempts",
  "wrongCode",
  "codeExpired",
  "codeUsed",
  "rateLimited",
  "emailUnverified",
] as const;

export const APPROVE_CODE_MAX = 11;

export function accountShown(view: AccountView | null): view is AccountView {
  return view !== null && view.backend !== "notConfigured";
}

export function accountError(code: string): Words {
  const known = (ACCOUNT_ERROR_CODES as readonly string[]).includes(code);
  return words("desktop.settings.account.error." + (known ? code : "unknown"));
}

/** The six digits as two groups of three. */
export function groupedCode(code: string): string {
  return code.slice(0, 3) + " " + code.slice(3);
}

export type AccountContent =
  | { kind: "signInForm"; sending: boolean; resetting: boolean; notice: Words | null; error: Words | null }
  | { kind: "working"; text: Words }
  | { kind: "linkSent"; text: Words }
  | { kind: "codeShown"; code: string; qr: string; steps: Words; testApprove: boolean }
  | { kind: "confirm"; title: Words; body: Words }
  | {
      kind: "signedIn";
      text: Words;
      signingOutOthers: boolean;
      othersSignedOut: boolean;
      approveNotice: Words | null;
      approving: boolean;
      error: Words | null;
    };

export interface AccountSection {
  content: AccountContent;
  /** The fake backend's closing note, in every state. */
  testNote: Words | null;
}

export function accountSection(view: AccountView | null, localError: string | null): AccountSection | null {
  if (!accountShown(view)) return null;
  const code = localError ?? view.error;
  const error = code !== null ? accountError(code) : null;
  const email = view.email ?? "";
  const testNote = view.backend === "fake" ? words("desktop.settings.account.testNote") : null;
  const gettingCode = { kind: "working", text: words("desktop.settings.account.phone.starting") } as const;
  let content: AccountContent;
  switch (view.status) {
    case "signedOut":
    case "sending":
      content = {
        kind: "signInForm",
        sending: view.status === "sending",
        resetting: view.notice === "sendingReset",
        notice: view.notice === "resetSent" ? words("desktop.settings.account.password.resetSent") : null,
        error,
      };
      break;
    case "signingIn":
      content = { kind: "working", text: words("desktop.settings.account.signingIn") };
      break;
    case "linkStarting":
      content = gettingCode;
      break;
    case "linkSent":
      content = { kind: "linkSent", text: words("desktop.settings.account.linkSent", { email }) };
      break;
    case "linkShown":
      content = view.link
        ? {
            kind: "codeShown",
            code: groupedCode(view.link.code),
            qr: view.link.qr,
            steps: words("desktop.settings.account.phone.steps", { code: groupedCode(view.link.code) }),
            testApprove: view.backend === "fake",
          }
        : gettingCode;
      break;
    case "linkApproved":
      content = {
        kind: "confirm",
        title: view.email
          ? words("desktop.settings.account.approved.title", { email: view.email })
          : words("desktop.settings.account.approved.titleNoEmail"),
        body: words("desktop.settings.account.approved.body"),
      };
      break;
    case "signedIn":
      content = {
        kind: "signedIn",
        text: words("desktop.settings.account.signedIn", { email }),
        signingOutOthers: view.notice === "signingOutOthers",
        othersSignedOut: view.notice === "othersSignedOut",
        approveNotice:
          view.notice === "deviceApproved"
            ? words("desktop.settings.account.approve.deviceApproved")
            : view.notice === "computerApproved"
              ? words("desktop.settings.account.approve.computerApproved")
              : null,
        approving: view.notice === "approving",
        error,
      };
      break;
  }
  return { content, testNote };
}

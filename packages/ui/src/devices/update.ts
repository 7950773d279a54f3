// What the update banner says for an update view, the last install answer and the running flag.
import type { UpdateInstallAnswer, UpdateView } from "../bridge/schemas";
import type { Severity } from "../kit/page-parts";
import { words, type Words } from "../texts/words";


export interface UpdateNotice {
  severity: Severity;
  title: Words;
  message: Words;
  detail: string | null;
  action: { label: Words; variant: "filled" | "outlined"; run: "install" | "close"; busy: boolean };
}

export function installAnswerMessage(answer: UpdateInstallAnswer | null): Words | null {
  switch (answer) {
    case "afterDisconnect":
    case "askFirst":
      return words("desktop.update.ready.afterDisconnect");
    case "declined":
      return words("desktop.update.ready.declined");
    case "failed":
    case "nothingReady":
      return words("desktop.update.ready.failed");
    default:
      return null;
  }
}

export function updateNotice(
  view: UpdateView | null,
  answer: UpdateInstallAnswer | null,
  running: boolean,
  closed = false,
): UpdateNotice | null {
  if (!view || closed) return null;
  const close = { label: words("desktop.update.dismiss"), variant: "outlined", run: "close", busy: false } as const;
  switch (view.state) {
    case "ready": {
      const own = installAnswerMessage(answer);
      return {
        severity: own ? "warning" : "info",
        title: words("desktop.update.ready.title", { version: view.version }),
        message: own ?? words("desktop.update.ready.message"),
        detail: null,
        action: { label: words("desktop.update.ready.restart"), variant: "filled", run: "install", busy: running },
      };
    }
    case "updated":
      return {
        severity: "info",
        title: words("desktop.update.updated.title", { version: view.version }),
        message: words("desktop.update.updated.message"),
        detail: null,
        action: close,
      };
    case "notInstalled":
      return {
        severity: "warning",
        title: words("desktop.update.notInstalled.title", { version: view.version }),
        message: words("desktop.update.notInstalled.message"),
        detail: view.log,
        action: close,
      };
    default:
      return null;
  }
}

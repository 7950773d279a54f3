// The view store: the page's own choices.
import { create } from "zustand";
import { INACTIVE, type IntroductionState } from "./intro";
import type { Orientation } from "../bridge/schemas";
import type { Words } from "../texts/words";

export const PAGES = ["devices", "settings", "help"] as const;
export type Page = (typeof PAGES)[number];

export type Dialog =
  | { kind: "message"; title: Words; body: Words }
  | { kind: "rename"; pairedId: string }
  | { kind: "forget"; pairedId: string }
  | { kind: "details"; pairedId: string }
  | { kind: "replace"; connectId: string }
  | { kind: "document"; name: string }
  | { kind: "connected"; device: string };

export interface DialogMemory {
  cancelledCode: string | null;
  dismissedPrompt: string | null;
}

export const NO_MEMORY: DialogMemory = Object.freeze({ cancelledCode: null, dismissedPrompt: null });

export const FIRST_ORIENTATION_CHOICE: { orientation: Orientation; remember: boolean } = Object.freeze({
  orientation: "landscape",
  remember: true,
});

export type CableJob = "bind" | "unbind";

export interface ViewStore {
  page: Page;
  dialog: Dialog | null;
  memory: DialogMemory;
  intro: IntroductionState;
  diagnosticsCopied: boolean | null;
  linkCopied: boolean;
  repairRunning: boolean;
  cableRunning: { id: string; job: CableJob } | null;
}

export const INITIAL_VIEW: ViewStore = Object.freeze({
  page: "devices",
  dialog: null,
  memory: NO_MEMORY,
  intro: INACTIVE,
  diagnosticsCopied: null,
  linkCopied: false,
  repairRunning: false,
  cableRunning: null,
});

export const useViewStore = create<ViewStore>()(() => ({ ...INITIAL_VIEW }));

export const NO_HELPER_JOB = Object.freeze({ repairRunning: false, cableRunning: null });

export function helperRunning(view: Pick<ViewStore, "repairRunning" | "cableRunning">): boolean {
  return view.repairRunning || view.cableRunning !== null;
}

// The introduction's progress as a value, with its transitions.
import type { AppState, RepairOutcome } from "../bridge/schemas";
import type { Platform } from "../session/platform";
import { sessionDeviceName } from "../session/words";
import { words, type Words } from "../texts/words";

export function repairFinished(outcome: RepairOutcome): boolean {
  return outcome === "done" || outcome === "restartNeeded";
}

export const INTRODUCTION_VERSION = 1;
export const NOTHING_FOUND_AFTER_MS = 20_000;
export const GET_APP_CHOICES = ["installed", "android", "apple"] as const;
export type GetAppChoice = (typeof GET_APP_CHOICES)[number];

export type IntroStep = "welcome" | "getApp" | "connect" | "repair" | "find" | "connected";

export interface IntroductionState {
  active: boolean;
  replay: boolean;
  step: IntroStep;
  findSince: number;
  checksAsked: boolean;
  connected: { title: Words; body: Words; controls: Words } | null;
  repairFailure: RepairOutcome | null;
  device: "android" | "apple" | null;
}

export const INACTIVE: IntroductionState = Object.freeze({
  active: false,
  replay: false,
  step: "welcome",
  findSince: 0,
  checksAsked: false,
  connected: null,
  repairFailure: null,
  device: null,
});

export function showsAtStart(settings: { introductionCompletedVersion: number }): boolean {
  return settings.introductionCompletedVersion < INTRODUCTION_VERSION;
}

export function start(replay: boolean, now: number): IntroductionState {
  return { ...INACTIVE, active: true, replay, findSince: now };
}

export function stepLogName(step: IntroStep): string {
  return "onboarding." + step;
}

export function driverMissing(state: AppState | null, platform: Platform): boolean {
  if (!state || platform.windows10 || !platform.canRepair) return false;
  return state.engine.problem?.kind === "driverMissing" || (state.engine.state === "ready" && state.engine.mode === "mirror");
}

export function introSteps(usb: boolean, missingDriver: boolean): IntroStep[] {
  return ["welcome", "getApp", ...(usb ? (["connect"] as const) : []), ...(missingDriver ? (["repair"] as const) : []), "find"];
}

export function pipCount(usb: boolean): number {
  return usb ? 4 : 3;
}

export function pipIndex(step: IntroStep, usb: boolean): number {
  switch (step) {
    case "welcome":
      return 0;
    case "getApp":
      return 1;
    case "connect":
      return 2;
    case "repair":
      return usb ? 2 : 1;
    default:
      return pipCount(usb) - 1;
  }
}

function go(state: IntroductionState, step: IntroStep, now: number): IntroductionState {
  if (state.step === step) return state;
  const moved = { ...state, step, repairFailure: null };
  return step === "find" ? { ...moved, findSince: now, checksAsked: false } : moved;
}

function position(state: IntroductionState, steps: IntroStep[]): number {
  const at = steps.indexOf(state.step);
  return at >= 0 ? at : steps.indexOf("find");
}

export function next(state: IntroductionState, steps: IntroStep[], now: number): IntroductionState {
  const at = steps.indexOf(state.step);
  const from = at >= 0 ? at : steps.indexOf("find") - 1;
  const following = steps[from + 1];
  return following ? go(state, following, now) : state;
}

export function back(state: IntroductionState, steps: IntroStep[], now: number): IntroductionState {
  if (state.step === "getApp" && state.device !== null) return { ...state, device: null };
  const before = steps[position(state, steps) - 1];
  return before ? go(state, before, now) : state;
}

export function chooseOnGetApp(state: IntroductionState, choice: GetAppChoice, steps: IntroStep[], now: number): IntroductionState {
  if (state.step !== "getApp") return state;
  if (choice === "installed") return next({ ...state, device: null }, steps, now);
  return { ...state, device: choice };
}

export function notNow(state: IntroductionState, now: number): IntroductionState {
  return go(state, "find", now);
}

export function searchAgain(state: IntroductionState, now: number): IntroductionState {
  return { ...state, findSince: now, checksAsked: false };
}

export function showChecks(state: IntroductionState): IntroductionState {
  return { ...state, checksAsked: true };
}

export function onRepairStep(state: IntroductionState): boolean {
  return state.active && state.step === "repair";
}

export function repairEnded(state: IntroductionState, outcome: RepairOutcome, now: number): IntroductionState {
  if (!onRepairStep(state)) return state;
  if (repairFinished(outcome)) return go(state, "find", now);
  return { ...state, repairFailure: outcome };
}

export type IntroEvent = "none" | "finished" | "connected";

export function onEngineState(
  intro: IntroductionState,
  state: AppState,
  first: boolean,
  becameStreaming: boolean,
): { intro: IntroductionState; event: IntroEvent } {
  if (!intro.active || intro.step === "connected") return { intro, event: "none" };
  if (first && !intro.replay && state.paired.length > 0) return { intro, event: "finished" };
  if (becameStreaming) {
    const device = sessionDeviceName(state);
    const mirror = state.engine.mode === "mirror";
    return {
      intro: {
        ...intro,
        step: "connected",
        repairFailure: null,
        connected: {
          title: words(mirror ? "desktop.intro.connected.titleMirror" : "desktop.intro.connected.title", { device }),
          body: words(mirror ? "desktop.intro.connected.bodyMirror" : "desktop.intro.connected.body"),
          controls: words("desktop.intro.connected.controls"),
        },
      },
      event: "connected",
    };
  }
  return { intro, event: "none" };
}

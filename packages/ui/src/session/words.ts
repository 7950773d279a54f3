// The desktop pages' shared vocabulary: names, link and session words, problem kinds, links and OS terms.
import type { AppInfo, AppState, LinkKind, ProblemView, SessionState } from "../bridge/schemas";
import { CONTACT_PAGE_LINK, DEVICE_APP_LINK, PRODUCT_WEB_HOST_IS_PLACEHOLDER } from "../config";
import { deviceName, text, words, type Words, type WordsParam } from "../texts/words";
import { platformOf, type Platform } from "./platform";

export {
  FIRST_VIRTUAL_DISPLAY_BUILD,
  canRepair,
  isWindows10,
  platformOf,
  type Platform,
} from "./platform";
export { pairedByKey, pairedIdOfKey } from "../bridge/paired";

export const SHOW_TRYING_AFTER_MS = 5000;
export const STOP_TRYING_AFTER_MS = 15000;
export const PHONE_PANEL_BELOW = 1100;
export const WINDOWS10_KIND = "windows10";

export const PROBLEM_ACTIONS = [
  "none",
  "tryAgain",
  "repair",
  "howToUpdate",
  "learnMore",
  "forget",
  "openLogFolder",
  "openNetworkSettings",
  "useCable",
] as const;
export type ProblemAction = (typeof PROBLEM_ACTIONS)[number];

const ACTION_LABEL_KEYS: Record<Exclude<ProblemAction, "none">, string> = {
  tryAgain: "shared.problem.tryAgain.label",
  repair: "shared.problem.repair.label",
  howToUpdate: "shared.problem.howToUpdate.label",
  learnMore: "shared.problem.learnMore.label",
  forget: "shared.problem.forget.label",
  openLogFolder: "desktop.problem.openLogFolder.label",
  openNetworkSettings: "desktop.problem.openNetworkSettings.label",
  useCable: "desktop.problem.useCable.label",
};

/** Each engine kind with its session action, engine action and whether a cable link gets the full hint. */
const KINDS: Record<string, { session: ProblemAction; engine: ProblemAction; hint?: true }> = {
  noAnswer: { session: "tryAgain", engine: "tryAgain", hint: true },
  busy: { session: "tryAgain", engine: "tryAgain" },
  firewall: { session: "repair", engine: "repair" },
  usbPrompt: { session: "none", engine: "tryAgain" },
  usbDebugging: { session: "none", engine: "tryAgain" },
  usbBusy: { session: "none", engine: "tryAgain" },
  usbDriver: { session: "repair", engine: "repair" },
  usbDriverInstalling: { session: "none", engine: "tryAgain" },
  usbDriverTimedOut: { session: "tryAgain", engine: "tryAgain", hint: true },
  usbCableSetup: { session: "none", engine: "tryAgain" },
  usbUnavailable: { session: "none", engine: "tryAgain" },
  usbAppClosed: { session: "tryAgain", engine: "tryAgain" },
  notListening: { session: "tryAgain", engine: "tryAgain" },
  versionMismatch: { session: "howToUpdate", engine: "tryAgain" },
  versionMismatchComputer: { session: "howToUpdate", engine: "tryAgain" },
  keyChanged: { session: "forget", engine: "tryAgain" },
  driverMissing: { session: "repair", engine: "repair" },
  setupFailed: { session: "tryAgain", engine: "openLogFolder" },
  lost: { session: "tryAgain", engine: "tryAgain", hint: true },
  portInUse: { session: "tryAgain", engine: "tryAgain" },
  wrongCode: { session: "tryAgain", engine: "tryAgain" },
  pairingTimedOut: { session: "tryAgain", engine: "tryAgain" },
  startTimedOut: { session: "tryAgain", engine: "tryAgain", hint: true },
  other: { session: "tryAgain", engine: "tryAgain", hint: true },
  [WINDOWS10_KIND]: { session: "none", engine: "learnMore" },
};

/** Every kind the engine reports, with the two the page derives. */
export const PROBLEM_KINDS = Object.keys(KINDS).filter((k) => k !== WINDOWS10_KIND);

// ---- links

export interface Link {
  url: string;
  shown: string;
  placeholder: boolean;
}

export function linkOf(url: string, placeholder: boolean): Link {
  return { url, shown: url.replace(/^https:\/\//, ""), placeholder };
}

export const GOOGLE_PLAY_WEB = "https://play.google.com";
export const APP_STORE_WEB = "https://apps.apple.com";

export const isGooglePlayLink = (link: Link): boolean => link.url.startsWith(GOOGLE_PLAY_WEB + "/");
export const isAppStoreLink = (link: Link): boolean => link.url.startsWith(APP_STORE_WEB + "/");
export const linkOpens = (link: Link): boolean => !link.placeholder;

export const APP_LINK: Link = linkOf(DEVICE_APP_LINK, PRODUCT_WEB_HOST_IS_PLACEHOLDER);
export const DEVICE_APP_LINKS: Readonly<{ android: Link; apple: Link }> = Object.freeze({ android: APP_LINK, apple: APP_LINK });
export const DEVICE_APP_IN_STORE = isGooglePlayLink(DEVICE_APP_LINKS.android);
export const APPLE_APP_IN_STORE = isAppStoreLink(DEVICE_APP_LINKS.apple);

export interface Release {
  usb: boolean;
  apple: boolean;
}

export function releaseOf(platform: Platform): Release {
  return { usb: !platform.wifiOnly, apple: false };
}

export type GetAppOffer = { kind: "open"; url: string } | { kind: "say"; shown: string; instruction: Words };

export function getAppInstruction(release: Release, inStore = DEVICE_APP_IN_STORE): Words {
  if (release.apple) return words("desktop.intro.getApp.bodyLink");
  return words(inStore ? "desktop.intro.getApp.bodyLinkAndroidOnly" : "desktop.intro.getApp.bodyLinkAndroidApk");
}

export function getAppOffer(link: Link, release: Release): GetAppOffer {
  if (linkOpens(link)) return { kind: "open", url: link.url };
  return { kind: "say", shown: link.shown, instruction: getAppInstruction(release) };
}

export const SUPPORT_APP_TEXT_MAX = 120;

function cleanSupportText(app: string): string {
  let out = "";
  for (let i = 0; i < app.length; i++) {
    const unit = app.charCodeAt(i);
    out += unit < 32 || unit === 127 ? " " : app[i];
  }
  return out.replace(/ {2,}/g, " ").trim().slice(0, SUPPORT_APP_TEXT_MAX);
}

export function contactSupportUrl(app: string, device?: string | null, computer?: string | null, page = CONTACT_PAGE_LINK): string {
  const query = new URLSearchParams({ topic: "support", app: cleanSupportText(app) });
  if (device) query.set("device", device);
  if (computer) query.set("computer", computer);
  return page + "?" + query.toString();
}

// ---- operating-system terms

export const OS_NAMES: Readonly<Record<string, Readonly<Record<string, string>>>> = Object.freeze({
  "desktop.devices.arrangeHint": { displaySettings: "shared.os.windows.displaySettings" },
  "desktop.devices.arrangeHintMac": { displays: "shared.os.macos.displays" },
  "desktop.intro.connected.position": { displayPath: "shared.os.windows.displayPath" },
  "desktop.intro.connected.size": { scale: "shared.os.windows.scale" },
  "desktop.intro.connected.positionMac": { displaysPath: "shared.os.macos.displaysPath", arrange: "shared.os.macos.arrange" },
  ...Object.fromEntries(
    [
      "desktop.network.public.message",
      "desktop.network.public.messageUnnamed",
      "desktop.network.public.messageWifiOnly",
      "desktop.network.public.messageWifiOnlyUnnamed",
    ].map((key) => [
      key,
      {
        networkProfileType: "shared.os.windows.networkProfileType",
        privateNetwork: "shared.os.windows.privateNetwork",
        settings: "shared.os.windows.settings",
      },
    ]),
  ),
});

/** The words of a key with its operating-system terms filled in; the caller's parameters win. */
export function named(key: string, params: Record<string, WordsParam> = {}): Words {
  const terms = Object.fromEntries(Object.entries(OS_NAMES[key] ?? {}).map(([name, term]) => [name, words(term)]));
  return words(key, { ...terms, ...params });
}

// ---- platform and names

export function repairableOr(action: ProblemAction, canRepairHere: boolean): ProblemAction {
  return action === "repair" && !canRepairHere ? "tryAgain" : action;
}

export function sessionDeviceName(state: AppState, fallback: string | null = state.session.device): Words {
  const shown = state.session.displayName?.trim();
  return deviceName(shown ? shown : fallback);
}

export function isPhonePanel(width: number | null | undefined, height: number | null | undefined): boolean {
  if (typeof width !== "number" || typeof height !== "number") return false;
  return Math.min(width, height) < PHONE_PANEL_BELOW;
}

export function linkWords(link: LinkKind | string | null | undefined): Words {
  return words(link === "wifi" ? "desktop.devices.row.wifi" : "desktop.devices.row.usb");
}

// ---- session words and the trying clock

export function sessionStatusWords(state: SessionState, link: LinkKind | null, device: Words): Words | null {
  switch (state) {
    case "streaming":
      return words(link === "wifi" ? "desktop.session.status.connectedWifi" : "desktop.session.status.connectedUsb");
    case "reconnecting":
      return words("desktop.session.status.reconnecting", { device });
    case "inviting":
    case "waiting":
    case "pairing":
    case "starting":
      return words("desktop.session.status.connecting", { device });
    default:
      return null;
  }
}

export const IN_PROGRESS_STATES: readonly SessionState[] = ["inviting", "waiting", "starting", "reconnecting"];

export interface ProgressOf {
  inProgress: boolean;
  progressOf: string | null;
  since: number | null;
}

export const progressKey = (card: ProgressOf | null): string | null => card?.progressOf ?? null;

export function tryingElapsedMs(card: ProgressOf, now: number, firstSeen: number): number {
  return Math.max(0, now - (card.since ?? firstSeen));
}

export function sessionProgress(card: ProgressOf, elapsedMs: number): { trying: Words | null; stopTrying: boolean } {
  if (!card.inProgress || elapsedMs < SHOW_TRYING_AFTER_MS) return { trying: null, stopTrying: false };
  const s = Math.floor(elapsedMs / 1000);
  const trying =
    s < 60
      ? words("desktop.session.trying.seconds", { seconds: s })
      : words("desktop.session.trying.minutes", { minutes: Math.floor(s / 60), seconds: s % 60 });
  return { trying, stopTrying: elapsedMs >= STOP_TRYING_AFTER_MS };
}

// ---- problems

export function normalKind(problem: ProblemView): string {
  if (problem.kind === "versionMismatch" && problem.deviceIsOlder === false) return "versionMismatchComputer";
  return problem.kind !== WINDOWS10_KIND && known(problem.kind) ? problem.kind : "other";
}

export function problemWords(problem: ProblemView, device: Words | string | null, wifiOnly: boolean): { title: Words; message: Words } {
  const kind = normalKind(problem);
  const name: Words = typeof device === "string" ? text(device) : (device ?? text(""));
  const params = { device: name };
  if (kind === "usbDebugging") {
    return { title: words("desktop.problem.usbDebugging.title", params), message: words("desktop.problem.usbDebugging.message", params) };
  }
  const title = words(`shared.problem.${kind}.title`, params);
  let message = words(`shared.problem.${kind}.message`, params);
  if (kind === "versionMismatch" && !DEVICE_APP_IN_STORE) {
    message = words("desktop.problem.versionMismatch.messageDownload", { ...params, address: DEVICE_APP_LINKS.android.shown });
  } else if (wifiOnly && (kind === "firewall" || kind === "lost")) {
    message = words(`desktop.problem.${kind}.messageWifiOnly`, params);
  }
  return { title, message };
}

export function engineProblemWords(problem: ProblemView, wifiOnly: boolean): { title: Words; message: Words } {
  if (problem.kind === "setupFailed") {
    return { title: words("desktop.problem.engineSetupFailed.title"), message: words("desktop.problem.engineSetupFailed.message") };
  }
  if (problem.kind === WINDOWS10_KIND) {
    return { title: words("desktop.problem.windows10.title"), message: words("desktop.problem.windows10.message") };
  }
  return problemWords(problem, text(""), wifiOnly);
}

function known(kind: string) {
  return Object.prototype.hasOwnProperty.call(KINDS, kind) ? KINDS[kind] : undefined;
}

export function actionForSession(problem: ProblemView): ProblemAction {
  return known(problem.kind)?.session ?? "tryAgain";
}

export function actionForEngine(problem: ProblemView): ProblemAction {
  return known(problem.kind)?.engine ?? "tryAgain";
}

export function actionLabelKey(action: ProblemAction): string {
  if (action === "none") throw new Error("the problem action none has no label");
  return ACTION_LABEL_KEYS[action];
}

export const CABLE_DATA_HINT = Object.freeze({ short: words("shared.cable.dataHint.short"), full: words("shared.cable.dataHint.full") });

export function cableHintWords(problem: ProblemView, link: LinkKind | null, wifiOnly: boolean): Words | null {
  if (wifiOnly || link === null || link === "wifi") return null;
  return KINDS[normalKind(problem)]?.hint ? CABLE_DATA_HINT.full : null;
}

export function howToUpdateWords(problem: ProblemView, device: Words | string, inStore = DEVICE_APP_IN_STORE): Words {
  const name = typeof device === "string" ? text(device) : device;
  if (problem.deviceIsOlder === false) return words("desktop.problem.howToUpdate.computer", { device: name });
  if (inStore) return words("desktop.problem.howToUpdate.device", { device: name });
  return words("desktop.problem.howToUpdate.deviceDownload", { device: name, address: DEVICE_APP_LINKS.android.shown });
}

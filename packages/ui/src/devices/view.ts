// The devices page as data: rows, cards and banners with their words chosen, from the app state.
import type {
  AppState,
  ConnectionView,
  DeviceAction,
  DeviceView,
  LinkKind,
  Orientation,
  PairedView,
  ProblemView,
  SessionView,
} from "../bridge/schemas";
import type { Severity } from "../kit/page-parts";
import { deviceName, words, type Words } from "../texts/words";
import {
  actionForEngine,
  actionForSession,
  cableHintWords,
  engineProblemWords,
  IN_PROGRESS_STATES,
  isPhonePanel,
  linkWords,
  named,
  problemWords,
  repairableOr,
  sessionDeviceName,
  sessionStatusWords,
  WINDOWS10_KIND,
  type Platform,
  type ProblemAction,
} from "../session/words";


export interface RowButton {
  id: string;
  link: LinkKind;
  action: Exclude<DeviceAction, "none">;
  nativeID: string | null;
  label: Words;
  name: Words;
}

export interface FileTransfer {
  id: string;
  note: Words;
  label: Words;
  name: Words;
}

export interface NearbyRow {
  id: string;
  index: number;
  name: Words;
  favorite: boolean;
  isPhone: boolean;
  details: Words[];
  buttons: RowButton[];
  action: DeviceAction;
  connectId: string | null;
  progress: Words | null;
  note: Words | null;
  fileTransfer: FileTransfer | null;
}

export interface PairedAwayRow {
  paired: PairedView;
  name: Words;
  isPhone: boolean;
}

export interface ProblemBanner {
  severity: Severity;
  /** The problem this banner words; the card's own, so its actions act for that card. */
  problem: ProblemView;
  title: Words;
  message: Words;
  action: ProblemAction;
  tryAgainId: string | null;
  cableSetupId: string | null;
  hint: Words | null;
}

export interface SessionCard {
  index: number;
  disconnectId: string | null;
  device: Words;
  isPhone: boolean;
  paired: { id: string; favorite: boolean } | null;
  status: Words | null;
  stream: SessionView["stream"];
  live: SessionView["live"];
  problem: ProblemBanner | null;
  canDisconnect: boolean;
  inProgress: boolean;
  progressOf: string | null;
  since: number | null;
  arrangeHint: Words | null;
  turn: { pairedId: string; to: Orientation } | null;
}

export interface EngineBanner {
  severity: Severity;
  problem: ProblemView;
  title: Words;
  message: Words;
  action: ProblemAction;
  detail: string | null;
}

export interface NetworkWarning {
  title: Words;
  message: Words;
}

export interface DevicesView {
  session: SessionCard | null;
  others: SessionCard[];
  engine: EngineBanner | null;
  network: NetworkWarning | null;
  nearby: NearbyRow[];
  pairedAway: PairedAwayRow[];
  empty: boolean;
  searching: boolean;
  arrangeDisplays: Words;
}

const LINK_ORDER: Record<LinkKind, number> = { usb: 0, adb: 1, wifi: 2 };
const ACTIVE_FOR_REPLACE: readonly SessionView["state"][] = ["pairing", "starting", "streaming", "reconnecting"];
export const NOTE_MAX = 300;
const other = (): ProblemView => ({ kind: "other", deviceIsOlder: null });

/** A copy with the favourites first, each group in its incoming order. */
export function favouritesFirst<T extends { favorite: boolean }>(list: readonly T[]): T[] {
  return [...list.filter((x) => x.favorite), ...list.filter((x) => !x.favorite)];
}

export function listedConnections(device: DeviceView, platform: Platform): ConnectionView[] {
  const kept = device.connections.filter((c) => !(platform.wifiOnly && c.link === "usb"));
  return kept.map((c, i) => ({ c, i })).sort((a, b) => LINK_ORDER[a.c.link] - LINK_ORDER[b.c.link] || a.i - b.i).map((x) => x.c);
}

export function effectiveAction(action: DeviceAction, platform: Platform): DeviceAction {
  if (action === "repair" && !platform.canRepair) return "none";
  if (action === "useCable" && platform.os !== "windows") return "none";
  return action;
}

function isActive(session: SessionView): boolean {
  return session.state !== "idle" && session.state !== "failed";
}

function deviceOfSession(device: DeviceView, session: SessionView): boolean {
  return session.pairedId ? device.pairedId === session.pairedId : device.name === session.device;
}

export function belongsTo(device: DeviceView, session: SessionView): boolean {
  return isActive(session) && deviceOfSession(device, session);
}

function rowButton(c: ConnectionView, action: Exclude<DeviceAction, "none">, device: Words, index: number, connects: number): RowButton {
  const params = { device };
  switch (action) {
    case "connect": {
      const wifi = c.link === "wifi";
      return {
        id: c.id,
        link: c.link,
        action,
        nativeID: connects === 0 ? `connect-${index}` : `connect-${index}-${c.link}`,
        label: words(wifi ? "desktop.devices.row.connectWifi" : "desktop.devices.row.connectUsb"),
        name: words(wifi ? "desktop.devices.row.connectWifiName" : "desktop.devices.row.connectUsbName", params),
      };
    }
    case "useCable":
      return { id: c.id, link: c.link, action, nativeID: null, label: words("desktop.devices.row.useCable"), name: words("desktop.devices.row.useCableName", params) };
    case "repair":
      return { id: c.id, link: c.link, action, nativeID: null, label: words("shared.problem.repair.label"), name: words("desktop.devices.row.repairName", params) };
    case "allowOnDevice":
      return {
        id: c.id,
        link: c.link,
        action,
        nativeID: null,
        label: words("desktop.devices.row.allowOnDevice"),
        name: words("desktop.devices.row.allowOnDeviceName", params),
      };
  }
}

const QUIET_USB_PROBLEMS = ["usbDriverInstalling", "usbCableSetup"];

function nearbyRow(device: DeviceView, index: number, state: AppState, platform: Platform): NearbyRow {
  const name = deviceName(device.displayName);
  const connections = listedConnections(device, platform);
  const buttons: RowButton[] = [];
  for (const c of connections) {
    const action = effectiveAction(c.action, platform);
    if (action === "none") continue;
    buttons.push(rowButton(c, action, name, index, buttons.filter((b) => b.action === "connect").length));
  }
  const families: string[] = [];
  for (const c of connections) {
    const family = c.link === "wifi" ? "wifi" : "usb";
    if (!families.includes(family)) families.push(family);
  }
  const details: Words[] = families.map(linkWords);
  const loud = connections.filter((c) => c.usbProblem && !QUIET_USB_PROBLEMS.includes(c.usbProblem.kind));
  if (loud.length > 0) {
    for (const c of loud) details.push(problemWords(c.usbProblem!, name, platform.wifiOnly).title);
  } else {
    const paired = device.pairedId !== null && state.paired.some((p) => p.id === device.pairedId);
    details.push(words(paired ? "desktop.devices.row.paired" : "desktop.devices.row.newDevice"));
    if (device.batteryPercent !== null) details.push(words("desktop.devices.row.battery", { percent: device.batteryPercent }));
  }
  const connect = buttons.find((b) => b.action === "connect");
  const installing = connections.find((c) => c.usbProblem?.kind === "usbDriverInstalling");
  const offTransfer = platform.os === "windows" ? connections.find((c) => c.link === "usb" && c.fileTransferOff) : undefined;
  return {
    id: device.id,
    index,
    name,
    favorite: device.favorite,
    isPhone: isPhonePanel(device.panelWidth, device.panelHeight),
    details,
    buttons,
    action: connect ? "connect" : (buttons[0]?.action ?? "none"),
    connectId: connect?.id ?? null,
    progress: installing ? problemWords(installing.usbProblem!, name, platform.wifiOnly).title : null,
    note: buttons.some((b) => b.action === "useCable") ? words("desktop.devices.row.cableSetupNote", { device: name }) : null,
    fileTransfer: offTransfer
      ? {
          id: offTransfer.id,
          note: words("desktop.devices.row.fileTransferOff", { device: name }),
          label: words("desktop.devices.row.giveFileTransferBack"),
          name: words("desktop.devices.row.giveFileTransferBackName", { device: name }),
        }
      : null,
  };
}

function sessionsOf(state: AppState): SessionView[] {
  return [state.session, ...state.otherSessions];
}

function listedDevices(state: AppState, platform: Platform): DeviceView[] {
  return state.devices.filter((d) => listedConnections(d, platform).length > 0);
}

function problemBanner(
  session: SessionView,
  device: Words,
  entry: PairedView | undefined,
  state: AppState,
  platform: Platform,
): ProblemBanner | null {
  if (session.state !== "failed" && session.state !== "reconnecting" && session.state !== "waiting") return null;
  const problem = session.problem ?? (session.state === "failed" ? other() : null);
  if (!problem) return null;
  const { title, message } = problemWords(problem, device, platform.wifiOnly);
  let cableSetupId: string | null = null;
  if (platform.os === "windows" && problem.kind === "usbCableSetup") {
    const own = state.devices.find((d) => deviceOfSession(d, session));
    cableSetupId = own?.connections.find((c) => c.link === "usb" && c.action === "useCable")?.id ?? null;
  }
  let action: ProblemAction = "none";
  if (cableSetupId !== null) action = "useCable";
  else if (session.state === "failed") {
    action = repairableOr(actionForSession(problem), platform.canRepair);
    if (problem.kind === "firewall" && state.network?.category === "public") action = "openNetworkSettings";
    if (action === "forget" && !entry) action = "none";
  }
  let tryAgainId: string | null = null;
  if (entry) {
    const row = state.devices.find((d) => d.pairedId === entry.id);
    const connects = row?.connections.filter((c) => c.action === "connect") ?? [];
    tryAgainId = (connects.find((c) => c.link === session.link) ?? connects[0])?.id ?? null;
  }
  return {
    severity: session.state === "failed" ? "error" : problem.kind === "usbDriverInstalling" ? "info" : "warning",
    problem,
    title,
    message,
    action,
    tryAgainId,
    cableSetupId,
    hint: cableHintWords(problem, session.link, platform.wifiOnly),
  };
}

function sessionCard(session: SessionView, index: number, state: AppState, platform: Platform): SessionCard | null {
  if (session.state === "idle" || session.device === null) return null;
  const main = index === 0;
  const device = main ? sessionDeviceName(state) : deviceName(session.displayName?.trim() ? session.displayName : session.device);
  const entry = session.pairedId ? state.paired.find((p) => p.id === session.pairedId) : undefined;
  const row = entry ? state.devices.find((d) => d.pairedId === entry.id) : undefined;
  const inProgress = IN_PROGRESS_STATES.includes(session.state);
  const streaming = session.state === "streaming";
  return {
    index,
    disconnectId: main ? null : session.pairedId,
    device,
    isPhone: isPhonePanel(row?.panelWidth ?? entry?.panelWidth, row?.panelHeight ?? entry?.panelHeight),
    paired: entry ? { id: entry.id, favorite: entry.favorite } : null,
    status: sessionStatusWords(session.state, session.link, device),
    stream: session.stream,
    live: session.live,
    problem: problemBanner(session, device, entry, state, platform),
    canDisconnect: session.canDisconnect && (main || session.pairedId !== null),
    inProgress,
    progressOf: inProgress ? `${session.state}:${session.pairedId ?? session.device}` : null,
    since: inProgress ? session.since : null,
    arrangeHint:
      streaming && state.engine.mode !== "mirror"
        ? named(platform.os === "macos" ? "desktop.devices.arrangeHintMac" : "desktop.devices.arrangeHint")
        : null,
    turn:
      main && streaming && entry && session.orientation !== null
        ? { pairedId: entry.id, to: session.orientation === "portrait" ? "landscape" : "portrait" }
        : null,
  };
}

/** White-space runs made one space, trimmed and cut to whole characters; null when nothing is left. */
export function shortNote(note: string | null | undefined): string | null {
  const short = [...(note ?? "").replace(/\s+/g, " ").trim()].slice(0, NOTE_MAX).join("");
  return short === "" ? null : short;
}

function engineBanner(state: AppState, platform: Platform): EngineBanner | null {
  const engine = state.engine;
  let problem: ProblemView;
  if (engine.state === "failed") problem = engine.problem ?? other();
  else if (engine.state === "ready" && engine.mode === "mirror") {
    problem = platform.windows10
      ? { kind: WINDOWS10_KIND, deviceIsOlder: null }
      : (engine.problem ?? { kind: "driverMissing", deviceIsOlder: null });
  } else return null;
  const { title, message } = engineProblemWords(problem, platform.wifiOnly);
  return {
    severity: engine.state === "failed" ? "error" : problem.kind === WINDOWS10_KIND ? "info" : "warning",
    problem,
    title,
    message,
    action: repairableOr(actionForEngine(problem), platform.canRepair),
    detail: engine.state === "failed" ? shortNote(engine.note) : null,
  };
}

export function publicNetworkWarning(state: AppState, platform: Platform): NetworkWarning | null {
  const network = state.network;
  if (network?.category !== "public") return null;
  const base = platform.wifiOnly ? "desktop.network.public.messageWifiOnly" : "desktop.network.public.message";
  const message = network.name ? named(base, { network: network.name }) : named(base + "Unnamed");
  return { title: words("desktop.network.public.title"), message };
}

export function devicesView(state: AppState, platform: Platform): DevicesView {
  const sessions = sessionsOf(state);
  const listed = listedDevices(state, platform);
  const nearby = favouritesFirst(listed.filter((d) => !sessions.some((s) => belongsTo(d, s)))).map((d, i) =>
    nearbyRow(d, i, state, platform),
  );
  const collected = new Set<string>();
  for (const d of listed) if (d.pairedId !== null && state.paired.some((p) => p.id === d.pairedId)) collected.add(d.pairedId);
  for (const s of sessions) if (s.state !== "idle" && s.pairedId !== null) collected.add(s.pairedId);
  const pairedAway = favouritesFirst(state.paired.filter((p) => !collected.has(p.id))).map((p) => ({
    paired: p,
    name: deviceName(p.displayName),
    isPhone: isPhonePanel(p.panelWidth, p.panelHeight),
  }));
  const session = sessionCard(state.session, 0, state, platform);
  const others = state.otherSessions.flatMap((s, i) => sessionCard(s, i + 1, state, platform) ?? []);
  return {
    session,
    others,
    engine: engineBanner(state, platform),
    network: publicNetworkWarning(state, platform),
    nearby,
    pairedAway,
    empty: nearby.length === 0 && pairedAway.length === 0 && session === null && others.length === 0,
    searching: state.engine.state !== "failed",
    arrangeDisplays: words(platform.os === "macos" ? "desktop.devices.arrangeDisplaysMac" : "desktop.devices.arrangeDisplays"),
  };
}

/** The rows the introduction lists: those that can connect or be set up for the cable. */
export function introductionRows(rows: readonly NearbyRow[]): NearbyRow[] {
  return rows.filter((r) => r.buttons.some((b) => b.action === "connect" || b.action === "useCable"));
}

export interface Replacement {
  current: Words;
  device: Words;
  others: boolean;
}

/** Whether connecting by this connect id displaces a stream; the device is found by any of its connection ids. */
export function replacementFor(state: AppState, connectId: string): Replacement | null {
  if (!ACTIVE_FOR_REPLACE.includes(state.session.state)) return null;
  const count = state.otherSessions.filter((s) => ACTIVE_FOR_REPLACE.includes(s.state)).length;
  if (count + 1 < state.maxDevices) return null;
  const device = state.devices.find((d) => d.id === connectId || d.connections.some((c) => c.id === connectId));
  if (!device || belongsTo(device, state.session)) return null;
  return { current: sessionDeviceName(state), device: deviceName(device.displayName), others: count > 0 };
}

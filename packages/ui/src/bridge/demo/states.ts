// Sample states of the demo.
import type { AppStateInput } from "../schemas";
import { pairedIdOfKey } from "../paired";

type State = AppStateInput;
type Device = State["devices"][number];
type Paired = State["paired"][number];
type Session = State["session"];

export const KEY_A = "a1".repeat(32);
export const KEY_B = "b2".repeat(32);
export const KEY_C = "c3".repeat(32);
const P1_ID = pairedIdOfKey(KEY_A);
const P2_ID = pairedIdOfKey(KEY_B);
const P3_ID = pairedIdOfKey(KEY_C);

/** The pairing code of the demo's pairing state and of "pair a new device". */
export const DEMO_PAIRING_CODE = "482 913";

const IDLE: Session = {
  state: "idle",
  device: null,
  displayName: null,
  pairedId: null,
  link: null,
  linkName: null,
  line: "Not connected.",
  detail: null,
  problem: null,
  stream: null,
  live: null,
  canDisconnect: false,
};

function base(): State {
  return {
    hostName: "Studio PC",
    engine: { state: "ready", mode: "extend", note: null, line: "Each device becomes an extra monitor that extends the desktop.", problem: null },
    session: { ...IDLE },
    devices: [],
    inputAllowed: true,
    pairing: null,
    paired: [],
    orientationPrompt: null,
    network: { name: "Home-5G", category: "private" },
  };
}

const P1: Paired = {
  id: P1_ID, name: "Galaxy Tab S10 FE+", displayName: "Quelmark's tablet", nickname: "Quelmark's tablet", favorite: true,
  fingerprint: "a1a1-a1a1", pairedAtUnix: 1795000000, orientation: "ask", followRotation: false, model: "samsung SM-X620",
  panelWidth: 2880, panelHeight: 1800, lastConnectedUnix: 1796400000, lastLink: "wifi", video: "auto", frameRate: "auto",
  supportedVideo: ["h264", "hevc"], videoFallsBack: false,
};
const P2: Paired = {
  id: P2_ID, name: "moto g24", displayName: "moto g24", nickname: null, favorite: false, fingerprint: "b2b2-b2b2",
  pairedAtUnix: 1794000000, orientation: "portrait", followRotation: true, model: "motorola moto g24", panelWidth: 720,
  panelHeight: 1612, lastConnectedUnix: 1796000000, lastLink: "wifi", video: "av1", frameRate: "60",
  supportedVideo: ["h264", "hevc"], videoFallsBack: true,
};
const P3: Paired = {
  id: P3_ID, name: "iPad Air", displayName: "iPad Air", nickname: null, favorite: false, fingerprint: "c3c3-c3c3",
  pairedAtUnix: 1793000000, orientation: "landscape", followRotation: false, model: "", panelWidth: null, panelHeight: null,
  lastConnectedUnix: null, lastLink: null,
};
const ALL_PAIRED = [P1, P2, P3];

const nearby = (d: Partial<Device> & Pick<Device, "id" | "name" | "link" | "canConnect">): Device => ({
  model: "", linkName: "", detail: "", batteryPercent: null, panelWidth: null, panelHeight: null, problem: null,
  usbProblem: null, pairedId: null, favorite: false, displayName: d.name, fileTransferOff: false, ...d,
});

const W1 = nearby({
  id: "connect:net:1a2b3c4d5e6f7081", name: "Galaxy Tab S10 FE+", displayName: "Quelmark's tablet", model: "samsung SM-X620",
  link: "wifi", linkName: "Wi-Fi", detail: "samsung SM-X620 - 192.168.1.33", batteryPercent: 80, panelWidth: 2880, panelHeight: 1800,
  canConnect: true, action: "connect", pairedId: P1_ID, favorite: true,
});
const W2 = nearby({
  id: "connect:net:99aa88bb77cc66dd", name: "SAMSUNG_Android", displayName: "Samsung Android", model: "samsung SM-A546E",
  link: "wifi", linkName: "Wi-Fi", detail: "samsung SM-A546E - 192.168.1.40", panelWidth: 1080, panelHeight: 2340,
  canConnect: true, action: "connect",
});
const W3 = nearby({
  id: "connect:net:0011223344556677", name: "", displayName: "", link: "wifi", linkName: "Wi-Fi", detail: "192.168.1.41",
  batteryPercent: 35, canConnect: true, action: "connect",
});
const U1 = nearby({
  id: "connect:usb:usb-1", name: "moto g24", link: "usb", linkName: "USB", detail: "interface 0: not found.", canConnect: false,
  action: "repair", problem: "interface 0: not found.", usbProblem: { kind: "usbDriver", deviceIsOlder: null },
});

const S_USB_ID = "connect:usb:22b8:2e81@1:[3]";
const S_WIFI_ID = "connect:net:5e5e5e5e5e5e5e5e";
const S = nearby({
  id: S_USB_ID, name: "moto g24", model: "motorola moto g24", link: "usb", linkName: "USB", detail: "motorola moto g24 - USB",
  batteryPercent: 64, panelWidth: 720, panelHeight: 1612, canConnect: true, action: "connect", pairedId: P2_ID, fileTransferOff: true,
  connections: [
    { link: "usb", linkName: "USB", id: S_USB_ID, action: "connect", canConnect: true, usbProblem: null, fileTransferOff: true },
    { link: "wifi", linkName: "Wi-Fi", id: S_WIFI_ID, action: "connect", canConnect: true, usbProblem: null, fileTransferOff: false },
  ],
});
const K: Device = {
  ...S, id: S_WIFI_ID, link: "wifi", linkName: "Wi-Fi", fileTransferOff: false,
  connections: [
    { link: "usb", linkName: "USB", id: S_USB_ID, action: "none", canConnect: false, usbProblem: { kind: "usbDriverInstalling", deviceIsOlder: null }, fileTransferOff: false },
    { link: "wifi", linkName: "Wi-Fi", id: S_WIFI_ID, action: "connect", canConnect: true, usbProblem: null, fileTransferOff: false },
  ],
};
const H_ID = "connect:usb:04e8:6860@1:[11]";
const H = nearby({
  id: H_ID, name: "SAMSUNG_Android", displayName: "Samsung Android", link: "usb", linkName: "USB",
  detail: "Samsung Android needs a one-time setup on this computer to connect by cable.", panelWidth: 1080, panelHeight: 2340,
  canConnect: false, problem: "no interface can be claimed through the drivers Windows bound: the device has the driver dg_ssudbus",
  usbProblem: { kind: "usbCableSetup", deviceIsOlder: null }, action: "useCable",
  connections: [{ link: "usb", linkName: "USB", id: H_ID, action: "useCable", canConnect: false, usbProblem: { kind: "usbCableSetup", deviceIsOlder: null }, fileTransferOff: false }],
});

const N: Session = {
  ...IDLE, state: "streaming", device: "Galaxy Tab S10 FE+", displayName: "Quelmark's tablet", pairedId: P1_ID, link: "wifi",
  linkName: "Wi-Fi", line: "Streaming to Galaxy Tab S10 FE+ by Wi-Fi", stream: { codec: "HEVC", width: 2880, height: 1800, frameRate: 60 },
  live: { framesPerSecond: 59.5, megabitsPerSecond: 12.25, hostLatencyMs: 4.5 }, canDisconnect: true,
};

const galaxyFailed = (line: string, problem: Session["problem"]): Session => ({
  ...IDLE, state: "failed", device: "Galaxy Tab S10 FE+", displayName: "Quelmark's tablet", pairedId: P1_ID, link: "wifi", linkName: "Wi-Fi", line, problem,
});

const with_ = (changes: Partial<State>): State => ({ ...base(), ...changes });

export const DEMO_STATES = {
  empty: base(),
  devices: with_({ devices: [W1, W2, W3, U1], paired: ALL_PAIRED }),
  streaming: with_({ devices: [W1, W2], paired: ALL_PAIRED, session: { ...N, orientation: "landscape" } }),
  twoDevices: with_({
    maxDevices: 2, devices: [W1, W2], paired: ALL_PAIRED,
    session: {
      ...IDLE, state: "streaming", device: "iPad Air", displayName: "iPad Air", pairedId: P3_ID, link: "usb", linkName: "USB",
      line: "Streaming to iPad Air by USB", stream: { codec: "HEVC", width: 2360, height: 1640, frameRate: 60 },
      live: { framesPerSecond: 60, megabitsPerSecond: 9.5, hostLatencyMs: 3.5 }, canDisconnect: true,
    },
    otherSessions: [N],
  }),
  sessionFailed: with_({
    devices: [W1, W2], paired: ALL_PAIRED,
    session: galaxyFailed("Galaxy Tab S10 FE+ did not connect. Allow KIVO through Windows Firewall.", { kind: "firewall", deviceIsOlder: null }),
  }),
  versionMismatch: with_({
    devices: [W1, W2], paired: ALL_PAIRED,
    session: galaxyFailed("Galaxy Tab S10 FE+ runs an older version of KIVO.", { kind: "versionMismatch", deviceIsOlder: true }),
  }),
  pairing: with_({
    devices: [W2],
    session: { ...IDLE, state: "pairing", device: "SAMSUNG_Android", displayName: "Samsung Android", line: "Pairing", canDisconnect: true },
    pairing: { code: DEMO_PAIRING_CODE, forDevice: "SAMSUNG_Android" },
  }),
  orientation: with_({
    devices: [W1], paired: ALL_PAIRED,
    session: { ...IDLE, state: "starting", device: "Galaxy Tab S10 FE+", displayName: "Quelmark's tablet", pairedId: P1_ID, link: "wifi", linkName: "Wi-Fi", line: "", canDisconnect: true },
    orientationPrompt: { id: KEY_A, device: "Galaxy Tab S10 FE+", question: "Use Galaxy Tab S10 FE+ in landscape or portrait?" },
  }),
  engineFailed: with_({
    engine: { state: "failed", mode: null, note: "cannot listen on 0.0.0.0:47800", line: "Not ready: cannot listen on 0.0.0.0:47800", problem: { kind: "portInUse", deviceIsOlder: null } },
    paired: [P1],
  }),
  publicNetwork: with_({
    engine: { state: "ready", mode: "mirror", note: "no virtual display", line: "Each device becomes an extra monitor that extends the desktop.", problem: { kind: "driverMissing", deviceIsOlder: null } },
    network: { name: "Cafe Wi-Fi", category: "public" },
  }),
  usbAndWifi: with_({ devices: [W1, S], paired: ALL_PAIRED }),
  cableSetup: with_({ devices: [K, H], paired: ALL_PAIRED }),
  streamingUsb: with_({ devices: [W1, S], paired: ALL_PAIRED, session: N }),
  reconnecting: with_({
    devices: [S], paired: ALL_PAIRED,
    session: { ...N, state: "reconnecting", line: "Reconnecting to Galaxy Tab S10 FE+", detail: "Galaxy Tab S10 FE+ stopped answering.", problem: { kind: "lost", deviceIsOlder: null }, stream: null, live: null },
  }),
  usbWaiting: with_({
    devices: [W1], paired: ALL_PAIRED,
    session: { ...IDLE, state: "waiting", device: "moto g24", displayName: "moto g24", pairedId: P2_ID, link: "usb", linkName: "USB", line: "Waiting for moto g24 to connect by USB...", problem: { kind: "usbDriverInstalling", deviceIsOlder: null }, canDisconnect: true },
  }),
} satisfies Record<string, State>;

export type DemoName = keyof typeof DEMO_STATES;
export const DEMO_NAMES = Object.keys(DEMO_STATES) as DemoName[];

export function isDemoName(value: unknown): value is DemoName {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(DEMO_STATES, value);
}

// The demo transport: answers every command from memory and pushes events as the shell does.
import type { Args, Transport, Unsubscribe } from "../transport";
import {
  FRAME_RATE_SETTINGS,
  LANGUAGE_CHOICES,
  REPAIR_OUTCOMES,
  VIDEO_SETTINGS,
  type AppStateInput,
  type LanguageChoice,
  type RepairOutcome,
} from "../schemas";
import { EVENTS } from "../names";
import { checkNickname } from "../nickname";
import { LINK_PAGE_PREFIX } from "../../config";
import { DEMO_PAIRING_CODE, DEMO_STATES, isDemoName, type DemoName } from "./states";
import { pairedByKey } from "../paired";

// Demo-only values: none of them exists outside the demo transport.
export const DEMO_PASSWORD = "kivo-demo";
export const DEMO_APPROVABLE_CODE = "246810";
export const DEMO_LINK_CODE = "135790";
export const DEMO_APPROVER_EMAIL = "tablet@example.com";
const DEMO_LINK_FILLER = [0x11, 0x22] as const;

function base64url(bytes: number[]): string {
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export const DEMO_LINK_QR =
  LINK_PAGE_PREFIX + base64url(Array(16).fill(DEMO_LINK_FILLER[0])) + "." + base64url(Array(32).fill(DEMO_LINK_FILLER[1]));

export const DEMO_DOCUMENT =
  "This is the preview: the app shows the document installed next to it here.\n\nKIVO · 2026 · the KIVO team";

type UpdateSample = "ready" | "updated" | "notInstalled";

export interface DemoOptions {
  demo: DemoName;
  language: LanguageChoice;
  introduction: boolean;
  repair?: RepairOutcome;
  cable?: RepairOutcome;
  wifiOnly: boolean;
  update?: UpdateSample;
  connectDelayMs?: number;
  repairDelayMs?: number;
}

const UPDATE_SAMPLES: Record<UpdateSample, object> = {
  ready: { state: "ready", version: "0.2.0", notes: "Faster pairing" },
  updated: { state: "updated", version: "0.2.0" },
  notInstalled: { state: "notInstalled", version: "0.2.0", log: "%LOCALAPPDATA%\\LumaroApp\\updates\\0.2.0\\setup-0.2.0.log" },
};

function oneOf<T extends string>(values: readonly T[], value: string | null): T | undefined {
  return value !== null && (values as readonly string[]).includes(value) ? (value as T) : undefined;
}

export function demoOptionsFromQuery(query: string): DemoOptions {
  const q = new URLSearchParams(query);
  const demo = q.get("demo");
  const update = q.get("update");
  return {
    demo: isDemoName(demo) ? demo : "devices",
    language: oneOf(LANGUAGE_CHOICES, q.get("lang")) ?? "system",
    introduction: q.get("intro") === "1",
    repair: oneOf(REPAIR_OUTCOMES, q.get("repair")),
    cable: oneOf(REPAIR_OUTCOMES, q.get("cable")),
    wifiOnly: q.get("usb") === "0",
    update: update === "ready" || update === "updated" || update === "notInstalled" ? update : undefined,
  };
}

type State = AppStateInput;
type Device = State["devices"][number];

interface Account {
  backend: "fake";
  status: string;
  email: string | null;
  error: string | null;
  notice: string | null;
  link: { code: string; qr: string; expiresAtMs: number } | null;
}

export interface FakeTransport extends Transport {
  calls: { command: string; args?: Args }[];
  setState(state: State): void;
}

const copy = <T,>(value: T): T => structuredClone(value);

function normalEmail(value: unknown): string | null {
  const email = String(value ?? "").trim().toLowerCase();
  const parts = email.split("@");
  if (/\s/.test(email) || parts.length !== 2 || !parts[0] || !parts[1]?.includes(".")) return null;
  return email;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function fakeTransport(options: DemoOptions): FakeTransport {
  const connectDelayMs = options.connectDelayMs ?? 800;
  const repairDelayMs = options.repairDelayMs ?? 1500;
  let state: State = copy(DEMO_STATES[options.demo]);
  let ui = {
    language: options.language,
    introductionCompletedVersion: options.introduction ? 0 : 1,
    updateAutomatically: true,
    shareUsageData: true,
  };
  let startAtSignIn = true;
  let account: Account = { backend: "fake", status: "signedOut", email: null, error: null, notice: null, link: null };
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: { command: string; args?: Args }[] = [];

  function emit(event: string, payload?: unknown) {
    for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
  }
  function change(edit: (draft: State) => void) {
    const draft = copy(state);
    edit(draft);
    state = draft;
    emit(EVENTS.state, JSON.stringify(state));
  }
  function notify(n: Record<string, unknown>) {
    emit(EVENTS.notification, JSON.stringify({ title: "", text: "", ...n }));
  }
  function changeAccount(edit: Partial<Account>) {
    account = { ...account, ...edit };
    emit(EVENTS.account, JSON.stringify(account));
  }
  const paired = (id: unknown) => state.paired.find((p) => p.id === id);

  function connect(id: string): boolean {
    let device: Device | undefined;
    let connection: NonNullable<Device["connections"]>[number] | undefined;
    for (const d of state.devices) {
      const c = d.connections?.find((x) => x.id === id);
      if (d.id === id || c) {
        device = d;
        connection = c ?? d.connections?.find((x) => x.id === d.id);
        break;
      }
    }
    if (!device) return false;
    const action = connection?.action ?? device.action ?? (device.canConnect ? "connect" : "none");
    if (action !== "connect") return false;
    const d = device;
    const session = {
      state: "starting" as const,
      device: d.name,
      displayName: d.displayName || d.name,
      pairedId: d.pairedId ?? null,
      link: connection?.link ?? d.link,
      linkName: connection?.linkName ?? d.linkName ?? null,
      line: "",
      canDisconnect: true,
    };
    change((s) => void (s.session = session));
    setTimeout(() => {
      change((s) => {
        s.session = {
          ...session,
          state: "streaming",
          stream: { codec: "HEVC", width: d.panelWidth ?? 2560, height: d.panelHeight ?? 1600, frameRate: 60 },
          live: { framesPerSecond: 60, megabitsPerSecond: 10.5, hostLatencyMs: 4.2 },
        };
      });
      notify({ kind: "connected", device: session.displayName, link: session.link });
    }, connectDelayMs);
    return true;
  }

  function disconnect() {
    const name = state.session.displayName || state.session.device;
    change((s) => void (s.session = { state: "idle", line: "", canDisconnect: false }));
    if (name) notify({ kind: "disconnected", device: name });
  }

  async function cableJob(job: "bind" | "unbind", id: unknown): Promise<RepairOutcome> {
    await wait(repairDelayMs);
    const outcome = options.cable ?? "done";
    if (outcome === "done") {
      change((s) => {
        for (const d of s.devices) {
          for (const c of d.connections ?? []) {
            if (c.id !== id) continue;
            Object.assign(
              c,
              job === "bind"
                ? { action: "connect", canConnect: true, usbProblem: null, fileTransferOff: true }
                : { action: "useCable", canConnect: false, usbProblem: { kind: "usbCableSetup", deviceIsOlder: null }, fileTransferOff: false },
            );
            d.fileTransferOff = job === "bind";
          }
        }
      });
    }
    return outcome;
  }

  const signedIn = () => account.status === "signedIn";

  const handlers: Record<string, (a: Args) => unknown> = {
    get_state: () => JSON.stringify(state),
    connect: (a) => connect(String(a.id)),
    disconnect: () => void disconnect(),
    disconnect_device: (a) => {
      const other = state.otherSessions?.find((s) => s.pairedId === a.id);
      if (!other) {
        if (state.session.pairedId === a.id) {
          disconnect();
          return true;
        }
        return false;
      }
      change((s) => void (s.otherSessions = (s.otherSessions ?? []).filter((x) => x.pairedId !== a.id)));
      const name = other.displayName || other.device;
      if (name) notify({ kind: "disconnected", device: name });
      return true;
    },
    refresh: () => undefined,
    allow_input: (a) => change((s) => void (s.inputAllowed = a.allowed === true)),
    pair_new_device: () => {
      change((s) => void (s.pairing = { code: DEMO_PAIRING_CODE, forDevice: null }));
      notify({ kind: "pairingCode", code: DEMO_PAIRING_CODE });
    },
    cancel_pairing: () => change((s) => void (s.pairing = null)),
    forget: (a) => {
      if (!paired(a.id)) return false;
      change((s) => {
        s.paired = s.paired.filter((p) => p.id !== a.id);
        for (const d of s.devices) {
          if (d.pairedId === a.id) Object.assign(d, { pairedId: null, favorite: false, displayName: d.name });
        }
        if (s.session.pairedId === a.id) s.session.pairedId = null;
      });
      return true;
    },
    choose_orientation: (a) => {
      change((s) => {
        s.orientationPrompt = null;
        const p = pairedByKey(s, String(a.id));
        if (a.remember === true && p) p.orientation = a.orientation === "portrait" ? "portrait" : "landscape";
      });
      return true;
    },
    set_device_orientation: (a) => {
      if (!paired(a.id)) return false;
      change((s) => void (s.paired.find((p) => p.id === a.id)!.orientation = a.setting as "ask"));
      return true;
    },
    turn_device: (a) => {
      if (!paired(a.id) || (a.orientation !== "portrait" && a.orientation !== "landscape")) return false;
      const to = a.orientation;
      change((s) => {
        const session = s.session;
        if (session.pairedId === a.id && session.orientation && session.orientation !== to) {
          session.orientation = to;
          if (session.stream) session.stream = { ...session.stream, width: session.stream.height, height: session.stream.width };
          const p = s.paired.find((x) => x.id === a.id)!;
          if (p.orientation !== "ask" && !p.followRotation) p.orientation = to;
        }
      });
      return true;
    },
    set_follow_rotation: (a) => {
      if (!paired(a.id)) return false;
      change((s) => void (s.paired.find((p) => p.id === a.id)!.followRotation = a.follow === true));
      return true;
    },
    set_nickname: (a) => {
      const nickname = typeof a.nickname === "string" ? checkNickname(a.nickname) : null;
      if (!paired(a.id) || nickname === null) return false;
      change((s) => {
        const p = s.paired.find((x) => x.id === a.id)!;
        p.nickname = nickname === "" ? null : nickname;
        p.displayName = p.nickname ?? p.name;
        for (const d of s.devices) if (d.pairedId === a.id) d.displayName = p.displayName;
        if (s.session.pairedId === a.id) s.session.displayName = p.displayName;
      });
      return true;
    },
    set_favorite: (a) => {
      if (!paired(a.id)) return false;
      change((s) => {
        s.paired.find((p) => p.id === a.id)!.favorite = a.favorite === true;
        for (const d of s.devices) if (d.pairedId === a.id) d.favorite = a.favorite === true;
      });
      return true;
    },
    set_device_video: (a) => {
      if (!paired(a.id) || !(VIDEO_SETTINGS as readonly unknown[]).includes(a.value)) return false;
      change((s) => void (s.paired.find((p) => p.id === a.id)!.video = a.value as "auto"));
      return true;
    },
    set_device_frame_rate: (a) => {
      if (!paired(a.id) || !(FRAME_RATE_SETTINGS as readonly unknown[]).includes(a.value)) return false;
      change((s) => void (s.paired.find((p) => p.id === a.id)!.frameRate = a.value as "auto"));
      return true;
    },
    repair: async () => {
      await wait(repairDelayMs);
      return options.repair ?? "missing";
    },
    bind_usb_device: (a) => cableJob("bind", a.id),
    unbind_usb_device: (a) => cableJob("unbind", a.id),
    app_info: () => ({
      version: "0.1.0",
      build: null,
      os: "Windows 11 24H2 (build 26100.2605)",
      osName: "windows",
      osBuild: 26100,
      osLanguage: typeof navigator !== "undefined" && navigator.language ? navigator.language : null,
      logDir: "%LOCALAPPDATA%\\LumaroApp\\logs",
      metricsDir: "%LOCALAPPDATA%\\LumaroApp\\metrics",
      development: true,
      demo: true,
      firstRelease: options.wifiOnly,
    }),
    ui_settings: () => ({ ...ui }),
    save_ui_settings: (a) => {
      ui = { ...(a.settings as typeof ui) };
      return true;
    },
    start_at_sign_in: () => startAtSignIn,
    set_start_at_sign_in: (a) => {
      startAtSignIn = a.enabled === true;
      return true;
    },
    read_document: () => DEMO_DOCUMENT,
    copy_text: (a) => {
      try {
        void navigator.clipboard?.writeText(String(a.text)).catch(() => {});
      } catch {
        // no clipboard in this page
      }
      return true;
    },
    update_state: () => JSON.stringify(options.update ? UPDATE_SAMPLES[options.update] : { state: "off", reason: "noKey" }),
    update_install: () => (state.session.state === "streaming" ? "afterDisconnect" : "declined"),
    account_state: () => JSON.stringify(account),
    account_send_link: (a) => {
      const email = normalEmail(a.email);
      if (!email) {
        changeAccount({ error: "invalidEmail" });
        return "invalidEmail";
      }
      changeAccount({ status: "linkSent", email, error: null });
      setTimeout(() => {
        if (account.status === "linkSent") changeAccount({ status: "signedIn" });
      }, options.connectDelayMs ?? 1500);
      return "ok";
    },
    account_cancel_link: () => {
      if (["sending", "linkSent", "linkStarting", "linkShown", "linkApproved"].includes(account.status)) {
        changeAccount({ status: "signedOut", email: null, error: null, notice: null, link: null });
      }
    },
    account_sign_out: () => changeAccount({ status: "signedOut", email: null, error: null, notice: null, link: null }),
    account_sign_in_password: (a) => {
      const email = normalEmail(a.email);
      if (!email) {
        changeAccount({ error: "invalidEmail" });
        return "invalidEmail";
      }
      if (a.password !== DEMO_PASSWORD) changeAccount({ error: "wrongPassword" });
      else changeAccount({ status: "signedIn", email, error: null, notice: null });
      return "ok";
    },
    account_password_reset: (a) => {
      if (!normalEmail(a.email)) {
        changeAccount({ error: "invalidEmail" });
        return "invalidEmail";
      }
      changeAccount({ error: null, notice: "resetSent" });
      return "ok";
    },
    account_start_link: () => {
      if (signedIn()) return "unknown";
      changeAccount({ status: "linkShown", error: null, notice: null, link: { code: DEMO_LINK_CODE, qr: DEMO_LINK_QR, expiresAtMs: Date.now() + 600_000 } });
      return "ok";
    },
    account_test_approve: () => {
      if (account.status !== "linkShown") return false;
      changeAccount({ status: "linkApproved", email: DEMO_APPROVER_EMAIL, link: null });
      return true;
    },
    account_confirm_link: () => {
      if (account.status !== "linkApproved") return "unknown";
      changeAccount({ status: "signedIn", error: null });
      return "ok";
    },
    account_approve_code: (a) => {
      const code = String(a.code ?? "").replace(/[\s-]/g, "");
      if (!/^[0-9]{6}$/.test(code)) {
        changeAccount({ error: "wrongCode" });
        return "wrongCode";
      }
      if (!signedIn()) return "unauthenticated";
      if (code === DEMO_APPROVABLE_CODE) changeAccount({ notice: "deviceApproved", error: null });
      else changeAccount({ error: "wrongCode", notice: null });
      return "ok";
    },
    account_sign_out_others: () => {
      if (!signedIn()) return "unauthenticated";
      changeAccount({ error: null, notice: "othersSignedOut" });
      return "ok";
    },
  };

  return {
    calls,
    invoke(command, args) {
      calls.push(args === undefined ? { command } : { command, args });
      const handler = handlers[command];
      if (!handler) return Promise.resolve(undefined);
      try {
        return Promise.resolve(handler(args ?? {}));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler): Promise<Unsubscribe> {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return Promise.resolve(() => void set.delete(handler));
    },
    setState(next) {
      state = copy(next);
      emit(EVENTS.state, JSON.stringify(state));
    },
  };
}

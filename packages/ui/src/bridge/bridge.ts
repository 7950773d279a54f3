// The typed methods over a transport: every command with its answer rule, every event with
// its payload check. Nothing the shell answers throws into a caller except the three start
// loads (get_state, app_info, ui_settings).
import { COMMANDS, EVENTS, type CommandName } from "./names";
import { parsePayload } from "./parse";
import {
  accountViewSchema,
  appInfoSchema,
  appStateSchema,
  notificationSchema,
  repairOutcomeSchema,
  uiSettingsSchema,
  updateViewSchema,
  UPDATE_CHECK_RESULTS,
  UPDATE_INSTALL_ANSWERS,
  type AccountView,
  type AppInfo,
  type AppState,
  type FrameRateSetting,
  type NotificationView,
  type Orientation,
  type OrientationSetting,
  type RepairOutcome,
  type UiSettings,
  type UpdateCheckResult,
  type UpdateInstallAnswer,
  type UpdateView,
  type VideoSetting,
} from "./schemas";
import type { Args, Transport, Unsubscribe } from "./transport";

export type Log = (message: string) => void;

/** The tray's words and flags, sent as the arguments of "update_tray". */
export interface TrayWordsRecord {
  tooltip: string;
  open: string;
  disconnect: string;
  disconnectEnabled: boolean;
  turn: string;
  turnId: string | null;
  turnTo: Orientation | null;
  quit: string;
  update: string | null;
}

export interface SignInTexts {
  title: string;
  done: string;
  refused: string;
}

export const WORD_MAX = 40;

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export function createBridge(transport: Transport, log: Log) {
  const call = (command: CommandName, args?: Args) =>
    args === undefined ? transport.invoke(command) : transport.invoke(command, args);

  /** The command's answer as `read` takes it, or `fallback` (logged) when the call fails. */
  async function ask<T>(
    command: CommandName,
    args: Args | undefined,
    fallback: T,
    read: (answer: unknown) => T,
    what: string = command,
  ): Promise<T> {
    let answer: unknown;
    try {
      answer = await call(command, args);
    } catch (error) {
      log(`${what} failed: ${errorText(error)}`);
      return fallback;
    }
    return read(answer);
  }

  const flag = (command: CommandName, args?: Args): Promise<boolean> => ask(command, args, false, (answer) => answer === true);

  function fire(command: CommandName, args?: Args): void {
    call(command, args).catch((error: unknown) => log(`${command} failed: ${errorText(error)}`));
  }

  const word = (command: CommandName, args?: Args): Promise<string> =>
    ask(command, args, "unknown", (answer) => (typeof answer === "string" && answer.length <= WORD_MAX ? answer : "unknown"));

  const outcome = (command: CommandName, args?: Args): Promise<RepairOutcome> =>
    ask(command, args, "failed", (answer) => {
      const parsed = repairOutcomeSchema.safeParse(answer);
      if (parsed.success) return parsed.data;
      log(`${command} answered ${JSON.stringify(answer) ?? "undefined"}`);
      return "failed";
    });

  function checkState(payload: unknown, source: string): AppState | null {
    if (payload === null || payload === undefined) return null;
    const parsed = parsePayload(appStateSchema, payload);
    if (parsed.ok) return parsed.value;
    log(`state refused (${source}): ${parsed.error}`);
    return null;
  }

  function subscribe<T>(event: string, check: (payload: unknown) => T | null, handler: (value: T) => void) {
    return transport.listen(event, (payload) => {
      const value = check(payload);
      if (value !== null) handler(value);
    });
  }

  function checker<T>(schema: Parameters<typeof parsePayload<T>>[0], what: string) {
    return (payload: unknown): T | null => {
      const parsed = parsePayload(schema, payload);
      if (parsed.ok) return parsed.value;
      log(`${what} refused: ${parsed.error}`);
      return null;
    };
  }

  const checkNotification = checker<NotificationView>(notificationSchema, "notification");
  const checkAccount = checker<AccountView>(accountViewSchema, "account");
  const checkUpdate = checker<UpdateView>(updateViewSchema, "update");
  const checkAppInfo = checker<AppInfo>(appInfoSchema, COMMANDS.appInfo);
  const checkUiSettings = checker<UiSettings>(uiSettingsSchema, COMMANDS.uiSettings);

  const loadView = <T>(command: CommandName, check: (payload: unknown) => T | null): Promise<T | null> =>
    ask(command, undefined, null, (answer) => (answer === null || answer === undefined ? null : check(answer)));

  /** The answer when it is one of `values`, else "failed". */
  const oneOf =
    <T extends string>(values: readonly T[]) =>
    (answer: unknown): T | "failed" =>
      typeof answer === "string" && (values as readonly string[]).includes(answer) ? (answer as T) : "failed";

  return {
    // Engine commands
    connect: (id: string) => flag(COMMANDS.connect, { id }),
    disconnect: () => fire(COMMANDS.disconnect),
    disconnectDevice: (id: string) => flag(COMMANDS.disconnectDevice, { id }),
    refresh: () => fire(COMMANDS.refresh),
    allowInput: (allowed: boolean) => fire(COMMANDS.allowInput, { allowed }),
    pairNewDevice: () => fire(COMMANDS.pairNewDevice),
    cancelPairing: () => fire(COMMANDS.cancelPairing),
    forget: (id: string) => flag(COMMANDS.forget, { id }),
    chooseOrientation: (id: string, orientation: Orientation, remember: boolean) =>
      flag(COMMANDS.chooseOrientation, { id, orientation, remember }),
    setDeviceOrientation: (id: string, setting: OrientationSetting) => flag(COMMANDS.setDeviceOrientation, { id, setting }),
    turnDevice: (id: string, orientation: Orientation) => flag(COMMANDS.turnDevice, { id, orientation }),
    setFollowRotation: (id: string, follow: boolean) => flag(COMMANDS.setFollowRotation, { id, follow }),
    setNickname: (id: string, nickname: string) => flag(COMMANDS.setNickname, { id, nickname }),
    setFavorite: (id: string, favorite: boolean) => flag(COMMANDS.setFavorite, { id, favorite }),
    setDeviceVideo: (id: string, value: VideoSetting) => flag(COMMANDS.setDeviceVideo, { id, value }),
    setDeviceFrameRate: (id: string, value: FrameRateSetting) => flag(COMMANDS.setDeviceFrameRate, { id, value }),
    repair: () => outcome(COMMANDS.repair),
    bindUsbDevice: (id: string) => outcome(COMMANDS.bindUsbDevice, { id }),
    unbindUsbDevice: (id: string) => outcome(COMMANDS.unbindUsbDevice, { id }),
    openNetworkSettings: () => fire(COMMANDS.openNetworkSettings),
    openDisplaySettings: () => fire(COMMANDS.openDisplaySettings),

    // App commands
    async getState(): Promise<AppState | null> {
      return checkState(await call(COMMANDS.getState), COMMANDS.getState);
    },
    async appInfo(): Promise<AppInfo | null> {
      return checkAppInfo(await call(COMMANDS.appInfo));
    },
    async uiSettings(): Promise<UiSettings | null> {
      return checkUiSettings(await call(COMMANDS.uiSettings));
    },
    saveUiSettings: (settings: UiSettings) => flag(COMMANDS.saveUiSettings, { settings }),
    startAtSignIn: () => flag(COMMANDS.startAtSignIn),
    setStartAtSignIn: (enabled: boolean) => flag(COMMANDS.setStartAtSignIn, { enabled }),
    notify: (title: string, body: string) => fire(COMMANDS.notify, { title, body }),
    updateTray: (words: TrayWordsRecord) => fire(COMMANDS.updateTray, { ...words }),
    showWindow: () => fire(COMMANDS.showWindow),
    openLogFolder: () => fire(COMMANDS.openLogFolder),
    openUrl(url: string): void {
      if (!url.startsWith("https://")) {
        log("open_url refused a non-https address");
        return;
      }
      fire(COMMANDS.openUrl, { url });
    },
    readDocument: (name: string): Promise<string | null> =>
      ask(COMMANDS.readDocument, { name }, null, (answer) => (typeof answer === "string" ? answer : null), `read_document ${name}`),
    copyText: (text: string) => flag(COMMANDS.copyText, { text }),
    logLine: (line: string) => fire(COMMANDS.logLine, { line }),
    ready: (): Promise<NotificationView[]> =>
      ask(COMMANDS.ready, undefined, [], (answer) => {
        if (!Array.isArray(answer)) return [];
        const held: NotificationView[] = [];
        for (const item of answer) {
          const parsed = parsePayload(notificationSchema, item);
          if (parsed.ok) held.push(parsed.value);
          else log(`held notification refused: ${parsed.error}`);
        }
        return held;
      }),

    // Account commands
    accountState: () => loadView(COMMANDS.accountState, checkAccount),
    sendSignInLink: (email: string, texts: SignInTexts) =>
      word(COMMANDS.accountSendLink, { email, title: texts.title, done: texts.done, refused: texts.refused }),
    cancelSignInLink: () => fire(COMMANDS.accountCancelLink),
    signOut: () => fire(COMMANDS.accountSignOut),
    signInWithPassword: (email: string, password: string) => word(COMMANDS.accountSignInPassword, { email, password }),
    sendPasswordReset: (email: string) => word(COMMANDS.accountPasswordReset, { email }),
    startLink: () => word(COMMANDS.accountStartLink),
    confirmLink: () => word(COMMANDS.accountConfirmLink),
    approveCode: (code: string) => word(COMMANDS.accountApproveCode, { code }),
    testApprove: () => flag(COMMANDS.accountTestApprove),
    signOutOthers: () => word(COMMANDS.accountSignOutOthers),

    // Update commands
    updateState: () => loadView(COMMANDS.updateState, checkUpdate),
    installUpdate: (from: "button" | "tray" | "confirmed" = "button"): Promise<UpdateInstallAnswer> =>
      ask(COMMANDS.updateInstall, { from }, "failed", oneOf(UPDATE_INSTALL_ANSWERS)),
    checkForUpdates: (): Promise<UpdateCheckResult> => ask(COMMANDS.updateCheckNow, undefined, "failed", oneOf(UPDATE_CHECK_RESULTS)),

    // Events
    onState: (handler: (state: AppState) => void): Promise<Unsubscribe> =>
      subscribe(EVENTS.state, (p) => checkState(p, EVENTS.state), handler),
    onNotification: (handler: (n: NotificationView) => void) => subscribe(EVENTS.notification, checkNotification, handler),
    onShown: (handler: () => void): Promise<Unsubscribe> => transport.listen(EVENTS.shown, () => handler()),
    onAccount: (handler: (view: AccountView) => void) => subscribe(EVENTS.account, checkAccount, handler),
    onUpdate: (handler: (view: UpdateView) => void) => subscribe(EVENTS.update, checkUpdate, handler),
  };
}

export type Bridge = ReturnType<typeof createBridge>;

/** The bridge's log function: a console warning and a "log_line" straight on the transport. */
export function bridgeLog(transport: Transport): Log {
  return (message) => {
    const line = "bridge: " + message;
    console.warn(line);
    try {
      transport.invoke(COMMANDS.logLine, { line }).catch(() => {});
    } catch {
      // a transport that throws synchronously is ignored as well
    }
  };
}

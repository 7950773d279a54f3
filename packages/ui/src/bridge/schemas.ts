// Schemas of every record the shell sends, with the value lists the screens share.
import { z } from "zod";
import { LANGUAGE_CHOICES } from "../texts/locales";
import { LINK_PAGE_PREFIX } from "../config";

export { LANGUAGE_CHOICES, type LanguageChoice } from "../texts/locales";

export const DEVICE_ACTIONS = ["connect", "repair", "allowOnDevice", "useCable", "none"] as const;
export const ORIENTATION_SETTINGS = ["ask", "landscape", "portrait"] as const;
export const CODECS = ["h264", "hevc", "av1"] as const;
export const VIDEO_SETTINGS = ["auto", ...CODECS] as const;
export const FRAME_RATE_SETTINGS = ["auto", "60", "30"] as const;
export const REPAIR_OUTCOMES = ["done", "restartNeeded", "failed", "missing"] as const;
export const LINK_KINDS = ["usb", "wifi", "adb"] as const;
export const ORIENTATIONS = ["landscape", "portrait"] as const;

export type DeviceAction = (typeof DEVICE_ACTIONS)[number];
export type OrientationSetting = (typeof ORIENTATION_SETTINGS)[number];
export type Codec = (typeof CODECS)[number];
export type VideoSetting = (typeof VIDEO_SETTINGS)[number];
export type FrameRateSetting = (typeof FRAME_RATE_SETTINGS)[number];
export type RepairOutcome = (typeof REPAIR_OUTCOMES)[number];
export type LinkKind = (typeof LINK_KINDS)[number];
export type Orientation = (typeof ORIENTATIONS)[number];

const text = z.string();
const nullableText = z.string().nullable().default(null);
const nullableNumber = z.number().nullable().default(null);
const linkKind = z.enum(LINK_KINDS);

export const problemViewSchema = z.object({
  kind: text,
  deviceIsOlder: z.boolean().nullable().default(null),
});
export type ProblemView = z.output<typeof problemViewSchema>;
const nullableProblem = problemViewSchema.nullable().default(null);

export const engineViewSchema = z.object({
  state: z.enum(["starting", "ready", "failed"]),
  mode: z.enum(["extend", "mirror"]).nullable().default(null),
  note: nullableText,
  line: text.default(""),
  problem: nullableProblem,
});
export type EngineView = z.output<typeof engineViewSchema>;

export const SESSION_STATES = ["idle", "inviting", "waiting", "pairing", "starting", "streaming", "reconnecting", "failed"] as const;
export type SessionState = (typeof SESSION_STATES)[number];

export const sessionViewSchema = z.object({
  state: z.enum(SESSION_STATES),
  device: nullableText,
  displayName: nullableText,
  pairedId: nullableText,
  link: linkKind.nullable().default(null),
  linkName: nullableText,
  line: text.default(""),
  detail: nullableText,
  problem: nullableProblem,
  stream: z
    .object({ codec: text, width: z.number(), height: z.number(), frameRate: z.number() })
    .nullable()
    .default(null),
  live: z
    .object({ framesPerSecond: z.number(), megabitsPerSecond: z.number(), hostLatencyMs: nullableNumber })
    .nullable()
    .default(null),
  canDisconnect: z.boolean().default(false),
  orientation: z.enum(ORIENTATIONS).nullable().catch(null),
  since: nullableNumber,
});
export type SessionView = z.output<typeof sessionViewSchema>;

const deviceAction = z.enum(DEVICE_ACTIONS).optional().catch(undefined);

function resolvedAction(action: DeviceAction | undefined, canConnect: boolean): DeviceAction {
  return action ?? (canConnect ? "connect" : "none");
}

export const connectionViewSchema = z
  .object({
    link: linkKind,
    linkName: text.default(""),
    id: text,
    action: deviceAction,
    canConnect: z.boolean(),
    usbProblem: nullableProblem,
    fileTransferOff: z.boolean().default(false),
  })
  .transform((c) => ({ ...c, action: resolvedAction(c.action, c.canConnect) }));
export type ConnectionView = z.output<typeof connectionViewSchema>;

export const deviceViewSchema = z
  .object({
    id: text,
    name: text,
    model: text.default(""),
    link: linkKind,
    linkName: text.default(""),
    detail: text.default(""),
    batteryPercent: nullableNumber,
    panelWidth: nullableNumber,
    panelHeight: nullableNumber,
    canConnect: z.boolean(),
    problem: nullableText,
    usbProblem: nullableProblem,
    displayName: text.optional(),
    pairedId: nullableText,
    favorite: z.boolean().default(false),
    action: deviceAction,
    connections: z.array(connectionViewSchema).optional(),
    fileTransferOff: z.boolean().default(false),
  })
  .transform((d) => {
    const action = resolvedAction(d.action, d.canConnect);
    const connections: ConnectionView[] =
      d.connections && d.connections.length > 0
        ? d.connections
        : [
            {
              link: d.link,
              linkName: d.linkName,
              id: d.id,
              action,
              canConnect: d.canConnect,
              usbProblem: d.usbProblem,
              fileTransferOff: d.fileTransferOff,
            },
          ];
    return { ...d, displayName: d.displayName ?? d.name, action, connections };
  });
export type DeviceView = z.output<typeof deviceViewSchema>;

export const pairedViewSchema = z
  .object({
    id: text,
    name: text,
    fingerprint: text,
    pairedAtUnix: z.number(),
    orientation: z.enum(ORIENTATION_SETTINGS),
    followRotation: z.boolean(),
    displayName: text.optional(),
    nickname: nullableText,
    favorite: z.boolean().default(false),
    model: text.default(""),
    panelWidth: nullableNumber,
    panelHeight: nullableNumber,
    lastConnectedUnix: nullableNumber,
    lastLink: linkKind.nullable().default(null),
    video: z.enum(VIDEO_SETTINGS).default("auto"),
    frameRate: z.enum(FRAME_RATE_SETTINGS).default("auto"),
    supportedVideo: z.array(z.enum(CODECS)).nullable().default(null),
    videoFallsBack: z.boolean().default(false),
  })
  .transform((p) => ({ ...p, displayName: p.displayName ?? p.nickname ?? p.name }));
export type PairedView = z.output<typeof pairedViewSchema>;

export const appStateSchema = z.object({
  hostName: text,
  engine: engineViewSchema,
  session: sessionViewSchema,
  otherSessions: z.array(sessionViewSchema).default([]),
  maxDevices: z.number().int().min(1).default(1),
  devices: z.array(deviceViewSchema),
  inputAllowed: z.boolean(),
  pairing: z.object({ code: text, forDevice: nullableText }).nullable().default(null),
  paired: z.array(pairedViewSchema),
  orientationPrompt: z.object({ id: text, device: text, question: text.default("") }).nullable().default(null),
  network: z.object({ name: text, category: text }).nullable().default(null),
});
export type AppState = z.output<typeof appStateSchema>;
/** The shape the shell sends, before defaults are filled in. */
export type AppStateInput = z.input<typeof appStateSchema>;
export type Pairing = NonNullable<AppState["pairing"]>;
export type OrientationPrompt = NonNullable<AppState["orientationPrompt"]>;

export const notificationSchema = z.object({
  kind: text,
  title: text.default(""),
  text: text.default(""),
  problem: nullableProblem,
  device: nullableText,
  link: linkKind.nullable().default(null),
  code: nullableText,
  attemptsLeft: nullableNumber,
  version: z.string().max(64).nullable().default(null),
});
export type NotificationView = z.output<typeof notificationSchema>;

export const appInfoSchema = z.object({
  version: text,
  build: z.number().int().nullable().default(null),
  os: text.default(""),
  osName: z.enum(["windows", "macos"]).nullable().default(null),
  osBuild: z.number().int().nullable().default(null),
  osLanguage: nullableText,
  logDir: text.default(""),
  metricsDir: text.default(""),
  development: z.boolean().default(false),
  demo: z.boolean().default(false),
  firstRelease: z.boolean().default(true),
});
export type AppInfo = z.output<typeof appInfoSchema>;

export const uiSettingsSchema = z.object({
  language: z.enum(LANGUAGE_CHOICES).catch("system"),
  introductionCompletedVersion: z.number().int().min(0).catch(0),
  updateAutomatically: z.boolean().catch(true),
  shareUsageData: z.boolean().catch(true),
});
export type UiSettings = z.output<typeof uiSettingsSchema>;

export const DEFAULT_UI_SETTINGS: UiSettings = Object.freeze({
  language: "system",
  introductionCompletedVersion: 0,
  updateAutomatically: true,
  shareUsageData: true,
});

export const repairOutcomeSchema = z.enum(REPAIR_OUTCOMES);

export const ACCOUNT_BACKENDS = ["fake", "firebase", "notConfigured"] as const;
export const ACCOUNT_STATUSES = [
  "signedOut",
  "sending",
  "linkSent",
  "signingIn",
  "linkStarting",
  "linkShown",
  "linkApproved",
  "signedIn",
] as const;
export type AccountStatus = (typeof ACCOUNT_STATUSES)[number];

export const accountViewSchema = z.object({
  backend: z.enum(ACCOUNT_BACKENDS),
  status: z.enum(ACCOUNT_STATUSES),
  email: z.string().max(320).nullable(),
  error: z.string().max(40).nullable(),
  notice: z.string().max(40).nullable().default(null),
  link: z
    .object({
      code: z.string().regex(/^[0-9]{6}$/, "expected six decimal digits"),
      qr: z
        .string()
        .max(200)
        .refine((qr) => qr.startsWith(LINK_PAGE_PREFIX), "expected the device-link page address"),
      expiresAtMs: z.number().int().min(0),
    })
    .nullable()
    .default(null),
});
export type AccountView = z.output<typeof accountViewSchema>;

const version = z.string().max(64);
export const updateViewSchema = z.discriminatedUnion("state", [
  z.object({ state: z.literal("off"), reason: z.enum(["debugBuild", "noKey", "noPlatform"]) }),
  z.object({ state: z.literal("idle") }),
  z.object({ state: z.literal("checking") }),
  z.object({ state: z.literal("ready"), version, notes: z.string().max(400) }),
  z.object({ state: z.literal("updated"), version }),
  z.object({ state: z.literal("notInstalled"), version, log: z.string().max(1024) }),
]);
export type UpdateView = z.output<typeof updateViewSchema>;

export const UPDATE_INSTALL_ANSWERS = ["afterDisconnect", "askFirst", "started", "declined", "nothingReady", "failed"] as const;
export const UPDATE_CHECK_RESULTS = ["off", "upToDate", "found", "failed"] as const;
export const updateInstallAnswerSchema = z.enum(UPDATE_INSTALL_ANSWERS);
export const updateCheckResultSchema = z.enum(UPDATE_CHECK_RESULTS);
export type UpdateInstallAnswer = (typeof UPDATE_INSTALL_ANSWERS)[number];
export type UpdateCheckResult = (typeof UPDATE_CHECK_RESULTS)[number];

// Every user action: the command it invokes, the store changes, its log line and its guards.
import { getBridge, type LanguageChoice, type Orientation, type OrientationSetting, type FrameRateSetting, type UiSettings, type VideoSetting, type SignInTexts } from "../bridge";
import { useEngineStore, selectWifiOnly } from "../stores/engine";
import { helperRunning, useViewStore, type CableJob, type Dialog, type Page } from "../stores/view";
import * as intro from "../stores/intro";
import { platformOf } from "../session/platform";
import type { Words } from "../texts/words";
import { log } from "./log";
import { checkNickname } from "../bridge/nickname";
import { cableDialog, repairDialog, type RepairPlace } from "./words";

export { log } from "./log";
export * from "./words";
export { checkNickname, nicknameCheck, characterCount, NICKNAME_MAX, type NicknameCheck } from "../bridge/nickname";

function openDialog(dialog: Dialog): void {
  useViewStore.setState({ dialog });
}

export const viewActions = {
  showPage(page: Page): void {
    useViewStore.setState({ page, diagnosticsCopied: null });
    log(`screen ${page}`);
  },
  closeDialog: () => useViewStore.setState({ dialog: null }),
  showMessage: (title: Words, body: Words) => openDialog({ kind: "message", title, body }),
  askRename: (pairedId: string) => openDialog({ kind: "rename", pairedId }),
  askForget: (pairedId: string) => openDialog({ kind: "forget", pairedId }),
  showDetails: (pairedId: string) => openDialog({ kind: "details", pairedId }),
  askReplace: (connectId: string) => openDialog({ kind: "replace", connectId }),
  showDocument: (name: string) => openDialog({ kind: "document", name }),
};

function connectKind(id: string): string {
  const parts = id.split(":");
  return parts.length > 1 ? (parts[1] ?? "") : "device";
}

export const deviceActions = {
  async connect(id: string): Promise<boolean> {
    const ok = await getBridge().connect(id);
    if (!ok) log(`connect refused for ${connectKind(id)}`);
    return ok;
  },
  disconnect: () => getBridge().disconnect(),
  disconnectDevice: (pairedId: string) => void getBridge().disconnectDevice(pairedId),
  searchAgain: () => getBridge().refresh(),
  pairNewDevice: () => getBridge().pairNewDevice(),
  setFavorite: (pairedId: string, favorite: boolean) => void getBridge().setFavorite(pairedId, favorite),
  async rename(pairedId: string, input: string): Promise<boolean> {
    const nickname = checkNickname(input);
    if (nickname === null) return false;
    const ok = await getBridge().setNickname(pairedId, nickname);
    if (ok) viewActions.closeDialog();
    return ok;
  },
  forget(pairedId: string): void {
    viewActions.closeDialog();
    void getBridge().forget(pairedId);
  },
  setOrientation: (pairedId: string, setting: OrientationSetting) => void getBridge().setDeviceOrientation(pairedId, setting),
  turn: (pairedId: string, orientation: Orientation) => void getBridge().turnDevice(pairedId, orientation),
  setFollowRotation: (pairedId: string, follow: boolean) => void getBridge().setFollowRotation(pairedId, follow),
  setVideo: (pairedId: string, value: VideoSetting) => void getBridge().setDeviceVideo(pairedId, value),
  setFrameRate: (pairedId: string, value: FrameRateSetting) => void getBridge().setDeviceFrameRate(pairedId, value),
  openNetworkSettings(): void {
    log("network settings opened");
    getBridge().openNetworkSettings();
  },
  openDisplaySettings(): void {
    log("display settings opened");
    getBridge().openDisplaySettings();
  },
};

function setMemory(change: Partial<{ cancelledCode: string | null; dismissedPrompt: string | null }>): void {
  useViewStore.setState((v) => ({ memory: { ...v.memory, ...change } }));
}

export const dialogActions = {
  cancelPairing(code: string): void {
    setMemory({ cancelledCode: code });
    getBridge().cancelPairing();
  },
  async chooseOrientation(promptId: string, orientation: Orientation, remember: boolean): Promise<boolean> {
    const ok = await getBridge().chooseOrientation(promptId, orientation, remember);
    if (ok) setMemory({ dismissedPrompt: promptId });
    else log("orientation answer refused");
    return ok;
  },
  decideLater: (promptId: string) => setMemory({ dismissedPrompt: promptId }),
};

// Saves run one after another in the order asked; each sends the store's record as it is then.
let settingsChain: Promise<boolean> = Promise.resolve(true);

function saveSettings(change: Partial<UiSettings>): void {
  useEngineStore.setState((s) => ({ ui: { ...s.ui, ...change } }));
  settingsChain = settingsChain.then(async () => {
    const ok = await getBridge().saveUiSettings(useEngineStore.getState().ui);
    if (!ok) log("settings could not be saved");
    return ok;
  });
}

/** The last settings save in the chain, for callers that must wait for it. */
export function settingsSaved(): Promise<boolean> {
  return settingsChain;
}

export const settingsActions = {
  async setStartAtSignIn(enabled: boolean): Promise<void> {
    const bridge = getBridge();
    const ok = await bridge.setStartAtSignIn(enabled);
    const now = ok ? enabled : await bridge.startAtSignIn();
    useEngineStore.setState({ startAtSignIn: now });
    log(`start at sign-in ${enabled ? "on" : "off"}${ok ? "" : " refused"}`);
  },
  setLanguage: (language: LanguageChoice) => saveSettings({ language }),
  setUpdateAutomatically: (on: boolean) => saveSettings({ updateAutomatically: on }),
  setShareUsageData: (on: boolean) => saveSettings({ shareUsageData: on }),
  allowInput: (allowed: boolean) => getBridge().allowInput(allowed),
};

export const helpActions = {
  openLogFolder: () => getBridge().openLogFolder(),
  openUrl: (url: string) => getBridge().openUrl(url),
  async copyDiagnostics(text: string): Promise<void> {
    const ok = await getBridge().copyText(text);
    useViewStore.setState({ diagnosticsCopied: ok });
  },
};

async function refusedUnlessOk(answer: Promise<string>, line: (answer: string) => string): Promise<string> {
  const a = await answer;
  if (a !== "ok") log(line(a));
  return a;
}

export const accountActions = {
  sendLink: (email: string, texts: SignInTexts) =>
    refusedUnlessOk(getBridge().sendSignInLink(email, texts), (a) => `account: the link was refused (${a})`),
  cancelLink: () => getBridge().cancelSignInLink(),
  signOut(): void {
    log("account: sign out");
    getBridge().signOut();
  },
  signInWithPassword: (email: string, password: string) =>
    refusedUnlessOk(getBridge().signInWithPassword(email, password), (a) => `account: the password sign-in was refused (${a})`),
  sendPasswordReset(email: string): Promise<string> {
    log("account: password reset");
    return refusedUnlessOk(getBridge().sendPasswordReset(email), (a) => `account: the password reset was refused (${a})`);
  },
  startLink(): Promise<string> {
    log("account: show a code");
    return refusedUnlessOk(getBridge().startLink(), (a) => `account: no code (${a})`);
  },
  async confirmLink(): Promise<void> {
    log("account: the approval is accepted");
    await refusedUnlessOk(getBridge().confirmLink(), (a) => `account: the approval was not accepted (${a})`);
  },
  declineLink(): void {
    log("account: the approval is declined");
    getBridge().cancelSignInLink();
  },
  approveCode(code: string): Promise<string> {
    log("account: approve a code");
    return refusedUnlessOk(getBridge().approveCode(code), (a) => `account: the code was refused (${a})`);
  },
  signOutOthers(): Promise<string> {
    log("account: sign out other devices");
    return refusedUnlessOk(getBridge().signOutOthers(), (a) => `account: the other devices were not signed out (${a})`);
  },
  async testApprove(): Promise<void> {
    log("account: test approval");
    if (!(await getBridge().testApprove())) log("account: no test approval now");
  },
};

export const cableActions = {
  async run(job: CableJob, id: string, device: Words): Promise<void> {
    if (helperRunning(useViewStore.getState())) return;
    useViewStore.setState({ cableRunning: { id, job } });
    const label = job === "bind" ? "cable setup" : "file transfer back";
    log(`${label} started`);
    const bridge = getBridge();
    const outcome = await (job === "bind" ? bridge.bindUsbDevice(id) : bridge.unbindUsbDevice(id));
    log(`${label} ${outcome}`);
    useViewStore.setState({ cableRunning: null });
    const dialog = cableDialog(job, outcome, device);
    viewActions.showMessage(dialog.title, dialog.body);
  },
};

function introSteps(): intro.IntroStep[] {
  const engine = useEngineStore.getState();
  const platform = platformOf(engine.info);
  return intro.introSteps(!selectWifiOnly(engine), intro.driverMissing(engine.state, platform));
}

/** Every introduction action ends here: the new record, linkCopied reset, and the step's screen line. */
export function replaceIntro(next: intro.IntroductionState): void {
  const previous = useViewStore.getState().intro;
  useViewStore.setState({ intro: next, linkCopied: false });
  if (next.active && (!previous.active || previous.step !== next.step)) log(`screen ${intro.stepLogName(next.step)}`);
}

function currentIntro(): intro.IntroductionState {
  return useViewStore.getState().intro;
}

export const repairActions = {
  async run(origin: RepairPlace): Promise<void> {
    if (helperRunning(useViewStore.getState())) return;
    useViewStore.setState({ repairRunning: true });
    log(`repair started (${origin})`);
    const outcome = await getBridge().repair();
    log(`repair ${outcome}`);
    useViewStore.setState({ repairRunning: false });
    const place: RepairPlace = origin === "introduction" && intro.onRepairStep(currentIntro()) ? "introduction" : "devices";
    if (place === "introduction") replaceIntro(intro.repairEnded(currentIntro(), outcome, Date.now()));
    const dialog = repairDialog(outcome, place);
    if (dialog) viewActions.showMessage(dialog.title, dialog.body);
  },
};

export type FinishReason = "done" | "skipped" | "not needed";

export const introActions = {
  start(replay: boolean): void {
    log(`introduction started (${replay ? "help" : "first run"})`);
    replaceIntro(intro.start(replay, Date.now()));
  },
  next: () => replaceIntro(intro.next(currentIntro(), introSteps(), Date.now())),
  back: () => replaceIntro(intro.back(currentIntro(), introSteps(), Date.now())),
  choose(device: intro.GetAppChoice): void {
    log(`introduction device ${device}`);
    replaceIntro(intro.chooseOnGetApp(currentIntro(), device, introSteps(), Date.now()));
  },
  notNow: () => replaceIntro(intro.notNow(currentIntro(), Date.now())),
  searchAgain(): void {
    getBridge().refresh();
    replaceIntro(intro.searchAgain(currentIntro(), Date.now()));
  },
  showChecks: () => replaceIntro(intro.showChecks(currentIntro())),
  async copyLink(text: string): Promise<void> {
    const ok = await getBridge().copyText(text);
    useViewStore.setState({ linkCopied: ok });
  },
  finish(reason: FinishReason): void {
    log(reason === "skipped" ? `introduction skipped at ${currentIntro().step}` : `introduction ${reason}`);
    replaceIntro(intro.INACTIVE);
    useViewStore.setState({ page: "devices" });
    if (useEngineStore.getState().ui.introductionCompletedVersion < intro.INTRODUCTION_VERSION) {
      saveSettings({ introductionCompletedVersion: intro.INTRODUCTION_VERSION });
    }
  },
};

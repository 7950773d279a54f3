import { beforeEach, describe, expect, it } from "vitest";
import { installTransport } from "../bridge";
import { scriptedTransport, type ScriptedTransport } from "../test/scripted-transport";
import { deferred, resetStores, settle } from "../test/reset";
import { useEngineStore } from "../stores/engine";
import { useViewStore } from "../stores/view";
import { text } from "../texts/words";
import { start } from "../stores/intro";
import {
  cableActions,
  checkNickname,
  deviceActions,
  dialogActions,
  introActions,
  repairActions,
  settingsActions,
  settingsSaved,
} from ".";

let t: ScriptedTransport;
beforeEach(() => {
  resetStores();
  t = scriptedTransport();
  installTransport(t);
});

const lines = () => t.calls.filter((c) => c.command === "log_line").map((c) => c.args?.line);
const sent = (command: string) => t.calls.filter((c) => c.command === command);

describe("settings chain", () => {
  it("two quick changes send two saves in order, both carrying both changes", async () => {
    const first = deferred<boolean>();
    let n = 0;
    t.answers.set("save_ui_settings", () => (++n === 1 ? first.promise : true));
    settingsActions.setLanguage("de");
    settingsActions.setShareUsageData(false);
    expect(useEngineStore.getState().ui).toMatchObject({ language: "de", shareUsageData: false });
    await settle();
    expect(sent("save_ui_settings")).toHaveLength(1);
    first.resolve(true);
    await settingsSaved();
    const saves = sent("save_ui_settings").map((c) => c.args?.settings);
    expect(saves).toHaveLength(2);
    for (const s of saves) expect(s).toMatchObject({ language: "de", shareUsageData: false });
  });

  it("a refused save is logged and the change stays", async () => {
    t.answers.set("save_ui_settings", false);
    settingsActions.setUpdateAutomatically(false);
    await settingsSaved();
    expect(useEngineStore.getState().ui.updateAutomatically).toBe(false);
    expect(lines()).toEqual(["settings could not be saved"]);
  });

  it("a refused start at sign-in stores what the shell then says", async () => {
    t.answers.set("set_start_at_sign_in", false);
    t.answers.set("start_at_sign_in", false);
    await settingsActions.setStartAtSignIn(true);
    expect(useEngineStore.getState().startAtSignIn).toBe(false);
    expect(lines()).toEqual(["start at sign-in on refused"]);
  });

  it("finishing the introduction saves the completed version only when it is below", async () => {
    t.answers.set("save_ui_settings", true);
    useEngineStore.setState({ ui: { ...useEngineStore.getState().ui, introductionCompletedVersion: 1 } });
    useViewStore.setState({ intro: start(false, 0), page: "help" });
    introActions.finish("skipped");
    await settingsSaved();
    expect(sent("save_ui_settings")).toHaveLength(0);
    expect(useViewStore.getState()).toMatchObject({ page: "devices", intro: { active: false } });
    expect(lines()).toEqual(["introduction skipped at welcome"]);
  });
});

describe("helper jobs", () => {
  it("runs one elevated job at a time across repair and cable jobs", async () => {
    const repair = deferred<string>();
    t.answers.set("repair", () => repair.promise);
    t.answers.set("bind_usb_device", "done");
    const running = repairActions.run("devices");
    expect(useViewStore.getState().repairRunning).toBe(true);
    await cableActions.run("bind", "connect:usb:1", text("Phone"));
    await repairActions.run("devices");
    expect(sent("bind_usb_device")).toHaveLength(0);
    expect(sent("repair")).toHaveLength(1);
    repair.resolve("failed");
    await running;
    expect(useViewStore.getState().dialog).toEqual({
      kind: "message",
      title: { key: "desktop.repair.title" },
      body: { key: "desktop.repair.failed" },
    });
    await cableActions.run("bind", "connect:usb:1", text("Phone"));
    expect(lines()).toEqual(["repair started (devices)", "repair failed", "cable setup started", "cable setup done"]);
    expect(useViewStore.getState()).toMatchObject({ cableRunning: null, repairRunning: false });
    expect(useViewStore.getState().dialog).toMatchObject({ title: { key: "desktop.cable.setup.title" }, body: { key: "desktop.cable.setup.done" } });
  });

  it("a failed repair from the introduction's repair step stays on the step without a dialog", async () => {
    t.answers.set("repair", "failed");
    useViewStore.setState({ intro: { ...start(false, 0), step: "repair" } });
    await repairActions.run("introduction");
    expect(useViewStore.getState().dialog).toBeNull();
    expect(useViewStore.getState().intro).toMatchObject({ step: "repair", repairFailure: "failed" });
  });

  it("clears the running flag before the result dialog opens", async () => {
    let flagAtDialog: unknown = "unset";
    t.answers.set("unbind_usb_device", "missing");
    const stop = useViewStore.subscribe((v) => {
      if (v.dialog && flagAtDialog === "unset") flagAtDialog = v.cableRunning;
    });
    await cableActions.run("unbind", "connect:usb:1", text("Phone"));
    stop();
    expect(flagAtDialog).toBeNull();
  });
});

describe("device and dialog actions", () => {
  it.each([
    ["connect:usb:SERIAL123", "connect refused for usb"],
    ["connect:net:0011", "connect refused for net"],
    ["plain", "connect refused for device"],
  ])("a refused connect of %s logs the kind only", async (id, line) => {
    t.answers.set("connect", false);
    await deviceActions.connect(id);
    expect(lines()).toEqual([line]);
  });

  it("checks a nickname before sending it and closes the dialog on success", async () => {
    t.answers.set("set_nickname", true);
    useViewStore.setState({ dialog: { kind: "rename", pairedId: "forget:a" } });
    expect(await deviceActions.rename("forget:a", "x".repeat(41))).toBe(false);
    expect(await deviceActions.rename("forget:a", "bad\u0085")).toBe(false);
    expect(sent("set_nickname")).toHaveLength(0);
    expect(await deviceActions.rename("forget:a", "  Desk tab  ")).toBe(true);
    expect(sent("set_nickname")[0]?.args).toEqual({ id: "forget:a", nickname: "Desk tab" });
    expect(useViewStore.getState().dialog).toBeNull();
    expect(checkNickname("😀".repeat(40))).toBe("😀".repeat(40));
  });

  it("a refused orientation answer keeps the prompt and logs", async () => {
    t.answers.set("choose_orientation", false);
    expect(await dialogActions.chooseOrientation("ab", "portrait", true)).toBe(false);
    expect(useViewStore.getState().memory.dismissedPrompt).toBeNull();
    expect(lines()).toEqual(["orientation answer refused"]);
    dialogActions.cancelPairing("123 456");
    expect(useViewStore.getState().memory.cancelledCode).toBe("123 456");
  });
});

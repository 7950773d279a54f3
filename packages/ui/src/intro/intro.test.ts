import { describe, expect, it } from "vitest";
import { appStateSchema } from "../bridge/schemas";
import { idleState, pairedRecord } from "../test/samples";
import {
  back, chooseOnGetApp, driverMissing, INACTIVE, introSteps, next, notNow, onEngineState, pipCount, pipIndex, repairEnded, start,
  type IntroductionState,
} from "../stores/intro";
import { platformOf } from "../session/platform";

const at = (step: IntroductionState["step"], extra: Partial<IntroductionState> = {}): IntroductionState => ({ ...start(false, 0), step, ...extra });

describe("introduction steps", () => {
  it("lists the connect step with the cable and the repair step with a missing driver", () => {
    expect(introSteps(true, true)).toEqual(["welcome", "getApp", "connect", "repair", "find"]);
    expect(introSteps(false, false)).toEqual(["welcome", "getApp", "find"]);
    expect([pipCount(true), pipCount(false)]).toEqual([4, 3]);
    expect([pipIndex("repair", true), pipIndex("repair", false), pipIndex("connected", false)]).toEqual([2, 1, 2]);
  });

  it("moves forward and back, restarting the search on entering find", () => {
    const steps = introSteps(false, false);
    const found = next(at("getApp", { checksAsked: true, findSince: 5 }), steps, 1000);
    expect(found).toMatchObject({ step: "find", findSince: 1000, checksAsked: false });
    expect(next(found, steps, 2000)).toBe(found);
    expect(back(at("getApp", { device: "apple" }), steps, 0)).toMatchObject({ step: "getApp", device: null });
    expect(back(at("welcome"), steps, 0).step).toBe("welcome");
    expect(next(at("repair"), steps, 0).step).toBe("find");
    expect(chooseOnGetApp(at("getApp"), "installed", steps, 7)).toMatchObject({ step: "find", findSince: 7 });
    expect(chooseOnGetApp(at("welcome"), "android", steps, 7).device).toBeNull();
    expect(notNow(at("repair", { repairFailure: "failed" }), 3)).toMatchObject({ step: "find", repairFailure: null });
  });

  it("a repair ends on find when finished and stays with the failure otherwise", () => {
    expect(repairEnded(at("repair"), "restartNeeded", 9).step).toBe("find");
    expect(repairEnded(at("repair"), "missing", 9)).toMatchObject({ step: "repair", repairFailure: "missing" });
    expect(repairEnded(INACTIVE, "done", 9)).toBe(INACTIVE);
  });

  it("counts a mirroring engine as a missing driver except on old Windows or a Mac", () => {
    const mirror = appStateSchema.parse(idleState({ engine: { state: "ready", mode: "mirror" } }));
    expect(driverMissing(mirror, platformOf({ ...baseInfo, osBuild: 26100 }))).toBe(true);
    expect(driverMissing(mirror, platformOf({ ...baseInfo, osBuild: 19000 }))).toBe(false);
    expect(driverMissing(mirror, platformOf({ ...baseInfo, osName: "macos" }))).toBe(false);
    expect(driverMissing(null, platformOf(null))).toBe(false);
  });

  it("ends when the first state already has a paired device, and closes with the connected step", () => {
    const paired = appStateSchema.parse(idleState({ paired: [pairedRecord()] }));
    expect(onEngineState(at("welcome"), paired, true, false).event).toBe("finished");
    expect(onEngineState(at("welcome", { replay: true }), paired, true, false).event).toBe("none");
    const streaming = appStateSchema.parse(idleState({ session: { state: "streaming", device: "Tab" } }));
    const answer = onEngineState(at("find"), streaming, false, true);
    expect(answer.event).toBe("connected");
    expect(answer.intro.connected?.title).toEqual({ key: "desktop.intro.connected.title", params: { device: { literal: "Tab" } } });
    // The session's own name rule: a blank display name falls back to the device.
    const titled = (session: object) =>
      onEngineState(at("find"), appStateSchema.parse(idleState({ session: { state: "streaming", ...session } })), false, true).intro.connected?.title;
    expect(titled({ device: "Tab", displayName: "  " })).toMatchObject({ params: { device: { literal: "Tab" } } });
    expect(titled({ device: "Tab", displayName: " Her tablet " })).toMatchObject({ params: { device: { literal: "Her tablet" } } });
    expect(titled({})).toMatchObject({ params: { device: { key: "desktop.device.unnamed" } } });
  });
});

const baseInfo = {
  version: "1", build: null, os: "", osName: "windows" as const, osBuild: null, osLanguage: null, logDir: "", metricsDir: "",
  development: false, demo: false, firstRelease: false,
};

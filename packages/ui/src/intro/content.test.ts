import { describe, expect, it } from "vitest";
import { appStateSchema } from "../bridge/schemas";
import { platformOf } from "../session/platform";
import { idleState } from "../test/samples";
import { devicesView, introductionRows, publicNetworkWarning } from "../devices/view";
import { connectStep, findState, primaryLabelKey } from "./content";
import { NOTHING_FOUND_AFTER_MS, start } from "../stores/intro";

describe("introduction contents", () => {
  it("the find step looks for 20 s, then shows the checks; asking or a device decides at once", () => {
    const looking = start(false, 1000);
    expect(findState(looking, 0, 1000 + NOTHING_FOUND_AFTER_MS - 1)).toBe("looking");
    expect(findState(looking, 0, 1000 + NOTHING_FOUND_AFTER_MS)).toBe("nothingYet");
    expect(findState({ ...looking, checksAsked: true }, 0, 1000)).toBe("nothingYet");
    expect(findState({ ...looking, checksAsked: true }, 1, 1000 + NOTHING_FOUND_AFTER_MS)).toBe("found");
  });

  it.each([
    ["welcome", null, null, "desktop.intro.welcome.start"],
    ["getApp", null, null, null],
    ["getApp", null, "apple", "desktop.intro.getApp.haveApp"],
    ["repair", null, null, "shared.problem.repair.label"],
    ["repair", "failed", null, "shared.problem.tryAgain.label"],
    ["find", null, null, null],
    ["connected", null, null, "desktop.intro.connected.done"],
  ] as const)("the primary button on %s (%s, %s) is %s", (step, failure, device, key) => {
    expect(primaryLabelKey(step, failure, device)).toBe(key);
  });

  it("connects an Apple device on Windows over Wi-Fi alone, and recommends the cable on a public network", () => {
    const apple = connectStep("apple", "windows", true);
    expect(apple.title).toEqual({ key: "desktop.intro.connect.appleWindows.title" });
    expect(apple.ways.map((w) => w.glyph)).toEqual(["wifi"]);
    expect(connectStep("apple", "macos", false).ways[1]).toMatchObject({ title: { key: "desktop.intro.connect.appleUsb.title" }, note: null });
    const android = connectStep("android", "windows", true);
    expect(android.ways[1]).toMatchObject({
      title: { key: "desktop.devices.empty.usbTitle" },
      hint: { key: "shared.cable.dataHint.short" },
      note: { key: "desktop.intro.connect.usbRecommended" },
    });
  });

  it("warns of a public network with or without its name, shorter when Wi-Fi only", () => {
    const on = (network: { name: string; category: string } | null) => appStateSchema.parse(idleState({ network }));
    const usb = platformOf({ firstRelease: false } as never);
    expect(publicNetworkWarning(on({ name: "Home", category: "private" }), usb)).toBeNull();
    expect(publicNetworkWarning(on({ name: "Cafe", category: "public" }), usb)?.message).toMatchObject({
      key: "desktop.network.public.message",
      params: { network: "Cafe", settings: { key: "shared.os.windows.settings" } },
    });
    expect(publicNetworkWarning(on({ name: "", category: "public" }), platformOf(null))?.message).toMatchObject({
      key: "desktop.network.public.messageWifiOnlyUnnamed",
    });
  });

  it("lists only devices with a connect or cable set-up button, the cable first and left out when Wi-Fi only", () => {
    const device = (id: string, connections: { link: "usb" | "wifi"; action: string }[]) => ({
      id, name: id, link: "wifi" as const, canConnect: true,
      connections: connections.map((c, i) => ({ ...c, id: `${id}-${i}`, canConnect: true })),
    });
    const state = appStateSchema.parse(
      idleState({
        devices: [
          device("a", [{ link: "wifi", action: "connect" }, { link: "usb", action: "connect" }]),
          device("b", [{ link: "usb", action: "repair" }]),
          device("c", [{ link: "usb", action: "useCable" }]),
        ],
      }),
    );
    const usb = platformOf({ firstRelease: false } as never);
    const rows = introductionRows(devicesView(state, usb).nearby);
    expect(rows.map((r) => [r.id, r.buttons.map((b) => b.link)])).toEqual([
      ["a", ["usb", "wifi"]],
      ["c", ["usb"]],
    ]);
    expect(rows.map((r) => (r.note && "key" in r.note ? r.note.key : null))).toEqual([null, "desktop.devices.row.cableSetupNote"]);
    expect(introductionRows(devicesView(state, platformOf(null)).nearby).map((r) => r.id)).toEqual(["a"]);
  });
});

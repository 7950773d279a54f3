import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { installTransport } from "../bridge";
import { appStateSchema, type AppStateInput } from "../bridge/schemas";
import { scriptedTransport, type ScriptedTransport } from "../test/scripted-transport";
import { resetStores, settle } from "../test/reset";
import { idleState, pairedRecord, PAIRED_ID } from "../test/samples";
import { useEngineStore } from "../stores/engine";
import { useViewStore } from "../stores/view";
import { AppProviders } from "../app/providers";
import { DialogLayer } from "../app/dialog-layer";
import { DevicesPage } from "./page";
import { documentPaneHeight } from "../dialogs/dialogs";

// An element whose whole text is `text`, also when its numbers are drawn as runs of their own.
const wholeText = (text: string) => (_: string, element: Element | null) =>
  element?.textContent === text && ![...element.children].some((c) => c.textContent === text);

let t: ScriptedTransport;
beforeEach(() => {
  resetStores();
  t = scriptedTransport({ connect: true, repair: "done", set_nickname: true });
  installTransport(t);
});
afterEach(() => vi.useRealTimers());

const sent = (command: string) => t.calls.filter((c) => c.command === command).map((c) => c.args);

function show(state: AppStateInput) {
  useEngineStore.setState({
    state: appStateSchema.parse(state),
    received: 1,
    info: { version: "1", build: null, os: "", osName: "windows", osBuild: 26100, osLanguage: null, logDir: "", metricsDir: "", development: false, demo: false, firstRelease: false },
  });
  render(
    <AppProviders>
      <DialogLayer>
        <DevicesPage />
      </DialogLayer>
    </AppProviders>,
  );
}

const OTHER_ID = "forget:" + "cd".repeat(32);

describe("session cards", () => {
  it("a further card's problem button acts for that card, the main card's for the main session", async () => {
    show(
      idleState({
        maxDevices: 2,
        paired: [pairedRecord({ name: "Tab" }), pairedRecord({ id: OTHER_ID, name: "Phone", fingerprint: "cd" })],
        devices: [
          { id: "tab-wifi", name: "Tab", link: "wifi", canConnect: true, pairedId: PAIRED_ID },
          { id: "phone-usb", name: "Phone", link: "usb", canConnect: true, pairedId: OTHER_ID, connections: [
            { id: "phone-usb", link: "usb", canConnect: true },
            { id: "phone-wifi", link: "wifi", canConnect: true },
          ] },
        ],
        session: { state: "failed", device: "Tab", pairedId: PAIRED_ID, link: "wifi", line: "", problem: { kind: "versionMismatch", deviceIsOlder: false } },
        otherSessions: [{ state: "failed", device: "Phone", pairedId: OTHER_ID, link: "wifi", line: "", canDisconnect: true, problem: { kind: "lost" } }],
      }),
    );
    const phone = screen.getByRole("group", { name: "Phone" });
    fireEvent.click(within(phone).getByRole("button", { name: "Try again" }));
    await act(() => settle());
    expect(sent("connect")).toEqual([{ id: "phone-wifi" }]);
    fireEvent.click(within(phone).getByRole("button", { name: "Disconnect Phone" }));
    expect(sent("disconnect_device")).toEqual([{ id: OTHER_ID }]);

    fireEvent.click(within(screen.getByRole("group", { name: "Tab" })).getByRole("button", { name: "How to update" }));
    const dialog = screen.getByRole("dialog", { name: "Update KIVO on this computer" });
    expect(dialog.textContent).toContain("Then connect Tab again.");
  });

  it("counts the trying time and offers to stop trying from 15 s on", async () => {
    vi.useFakeTimers({ now: 1_000_000, toFake: ["Date", "setInterval", "clearInterval"] });
    show(idleState({ session: { state: "starting", device: "Tab", line: "", canDisconnect: true } }));
    expect(screen.queryByText(/Trying for/)).toBeNull();
    await act(async () => void vi.advanceTimersByTime(5000));
    expect(screen.getByText(wholeText("Trying for 5 s"))).toBeTruthy();
    expect(screen.getByRole("button", { name: "Disconnect Tab" })).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(10000));
    expect(screen.getByText(wholeText("Trying for 15 s"))).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Stop trying to connect to Tab" }));
    expect(sent("disconnect")).toHaveLength(1);
  });

  it("starts a new attempt when the state changes, without a time from the engine", async () => {
    vi.useFakeTimers({ now: 1_000_000, toFake: ["Date", "setInterval", "clearInterval"] });
    show(idleState({ session: { state: "starting", device: "Tab", line: "", canDisconnect: true } }));
    await act(async () => void vi.advanceTimersByTime(7000));
    expect(screen.getByText(wholeText("Trying for 7 s"))).toBeTruthy();
    act(() =>
      useEngineStore.setState({
        state: appStateSchema.parse(idleState({ session: { state: "reconnecting", device: "Tab", line: "", canDisconnect: true } })),
      }),
    );
    expect(screen.queryByText(/Trying for/)).toBeNull();
    await act(async () => void vi.advanceTimersByTime(5000));
    expect(screen.getByText(wholeText("Trying for 5 s"))).toBeTruthy();
  });

  it("disables every repair and cable button while a cable job runs and shows the job's busy label", () => {
    useViewStore.setState({ cableRunning: { id: "h", job: "bind" } });
    show(
      idleState({
        devices: [
          { id: "h", name: "Phone", link: "usb", canConnect: false, action: "useCable", usbProblem: { kind: "usbCableSetup" } },
          { id: "u", name: "Other", link: "usb", canConnect: false, action: "repair", usbProblem: { kind: "usbDriver" } },
        ],
      }),
    );
    expect((screen.getByRole("button", { name: "Setting up Phone for the cable" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("progressbar", { name: "Setting up Phone for the cable" })).toBeTruthy();
    expect((screen.getByRole("button", { name: "Repair KIVO for Other" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("rename dialog", () => {
  it("checks the name as it is typed and sends it trimmed", async () => {
    show(idleState({ paired: [pairedRecord({ name: "Tab" })] }));
    act(() => useViewStore.setState({ dialog: { kind: "rename", pairedId: PAIRED_ID } }));
    const field = screen.getByRole("textbox", { name: "Name on this computer" });
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    const type = (value: string) => fireEvent.change(field, { target: { value } });
    for (const [value, error] of [
      ["x".repeat(41), "Use 40 characters or fewer."],
      ["a\tb", "Use letters, numbers and punctuation only."],
    ] as const) {
      type(value);
      expect(screen.getByText(wholeText(error))).toBeTruthy();
      expect(save.disabled).toBe(true);
    }
    for (const ok of ["x".repeat(40), "😀".repeat(40), "\tDesk\n"]) {
      type(ok);
      expect(save.disabled).toBe(false);
    }
    t.answers.set("set_nickname", false);
    fireEvent.keyDown(field, { key: "Enter" });
    await act(() => settle());
    expect(sent("set_nickname")).toEqual([{ id: PAIRED_ID, nickname: "Desk" }]);
    expect(screen.getByText("KIVO couldn’t save this name. Try again.")).toBeTruthy();
    type("   ");
    expect(screen.queryByText("KIVO couldn’t save this name. Try again.")).toBeNull();
    t.answers.set("set_nickname", true);
    fireEvent.click(save);
    await act(() => settle());
    expect(sent("set_nickname")[1]).toEqual({ id: PAIRED_ID, nickname: "" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("waits for the pairing dialog to end before it shows", () => {
    show(idleState({ paired: [pairedRecord({ name: "Tab" })], pairing: { code: "111 222", forDevice: null } }));
    act(() => useViewStore.setState({ dialog: { kind: "rename", pairedId: PAIRED_ID } }));
    expect(screen.getByRole("dialog", { name: "Pair a new device" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByRole("dialog", { name: "Rename Tab" })).toBeTruthy();
  });

  it("sizes the document pane by the window", () => {
    expect(documentPaneHeight(300)).toBe(160);
    expect(documentPaneHeight(800)).toBe(560);
  });
});

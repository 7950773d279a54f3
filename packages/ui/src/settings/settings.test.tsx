import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { accountViewSchema, appStateSchema, installTransport, pairedViewSchema } from "../bridge";
import { scriptedTransport, type ScriptedTransport } from "../test/scripted-transport";
import { resetStores, settle } from "../test/reset";
import { idleState, pairedRecord } from "../test/samples";
import { useEngineStore } from "../stores/engine";
import { useViewStore } from "../stores/view";
import { AppProviders } from "../app/providers";
import { SettingsPage, videoChoices } from "./settings-page";

let t: ScriptedTransport;
beforeEach(() => {
  resetStores();
  t = scriptedTransport({ account_send_link: "ok", account_sign_in_password: "wrongPassword", account_approve_code: "ok" });
  installTransport(t);
});

async function renderPage() {
  render(
    <AppProviders>
      <SettingsPage />
    </AppProviders>,
  );
  await act(() => settle());
}

const input = (name: string) => screen.getByLabelText(name, { selector: "input" }) as HTMLInputElement;
const type = (name: string, value: string) => fireEvent.change(input(name), { target: { value } });
const enter = async (name: string) => {
  await act(async () => {
    fireEvent.keyDown(input(name), { key: "Enter" });
    await settle();
  });
};

describe("settings page", () => {
  it("before the loads answer: start at sign-in and touch off and disabled, no paired device, no account or updates", async () => {
    await renderPage();
    const switches = screen.getAllByRole("switch");
    const start = screen.getByRole("switch", { name: "Start when I sign in" }) as HTMLButtonElement;
    const touch = screen.getByRole("switch", { name: "Use touch and pen on extra monitors" }) as HTMLButtonElement;
    expect([start.disabled, start.getAttribute("aria-checked"), touch.disabled, touch.getAttribute("aria-checked")]).toEqual([true, "false", true, "false"]);
    expect(switches).toHaveLength(3);
    expect(screen.getByText("No device is paired yet. Pair one to set it up here.")).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "Account" })).toBeNull();
    expect(screen.queryByRole("heading", { name: "Updates" })).toBeNull();
    act(() => useEngineStore.setState({ account: accountViewSchema.parse({ backend: "notConfigured", status: "signedOut", email: null, error: null }) }));
    expect(screen.queryByRole("heading", { name: "Account" })).toBeNull();
  });

  it("offers the device's codecs, H.264 and HEVC when unknown, and always the current choice", () => {
    const p = (o: object) => pairedViewSchema.parse(pairedRecord(o));
    expect(videoChoices(p({}))).toEqual(["auto", "h264", "hevc"]);
    expect(videoChoices(p({ supportedVideo: ["h264"], video: "av1" }))).toEqual(["auto", "h264", "av1"]);
    expect(videoChoices(p({ supportedVideo: ["av1", "h264"] }))).toEqual(["auto", "h264", "av1"]);
  });

  it("Enter in the e-mail field sends a link without a password and signs in with one; a refusal shows under the field", async () => {
    useEngineStore.setState({ account: accountViewSchema.parse({ backend: "firebase", status: "signedOut", email: null, error: null }) });
    await renderPage();
    type("Email address", " Me@Example.com ");
    await enter("Email address");
    expect(t.calls.find((c) => c.command === "account_send_link")?.args).toEqual({
      email: " Me@Example.com ",
      title: "KIVO",
      done: "Got it. You can close this tab and go back to KIVO to finish signing in.",
      refused: "This link isn’t for this sign-in. Go back to KIVO and send a new one.",
    });
    type("Password", "secret");
    await enter("Email address");
    expect(t.calls.find((c) => c.command === "account_sign_in_password")?.args).toEqual({ email: " Me@Example.com ", password: "secret" });
    expect(screen.getByText("That email and password don’t match. Try again, or send yourself a sign-in link.")).toBeTruthy();
    expect(input("Password").value).toBe("secret");
    type("Password", "secret2");
    expect(screen.queryByText(/don’t match/)).toBeNull();
  });

  it("signed in, an approved code empties the field and the view's error shows under it", async () => {
    useEngineStore.setState({ account: accountViewSchema.parse({ backend: "fake", status: "signedIn", email: "me@example.com", error: "codeExpired" }) });
    await renderPage();
    expect(screen.getByText("Signed in as me@example.com")).toBeTruthy();
    expect(screen.getByText("The code has expired. Get a new one.")).toBeTruthy();
    expect(screen.getByText(/This is a test sign-in/)).toBeTruthy();
    type("Code from the other device", "123-456789012");
    expect(input("Code from the other device").value).toBe("123-4567890");
    await enter("Code from the other device");
    expect(t.calls.find((c) => c.command === "account_approve_code")?.args).toEqual({ code: "123-4567890" });
    expect(input("Code from the other device").value).toBe("");
  });

  it("arrows in a device's choice group send the command at each step; a check answered oddly counts as failed", async () => {
    t.answers.set("update_check_now", "maybe");
    const paired = [pairedRecord({ orientation: "portrait", displayName: "Tab" })];
    useEngineStore.setState({
      state: appStateSchema.parse(idleState({ paired })),
      update: { state: "idle" },
    });
    await renderPage();
    const group = screen.getByRole("radiogroup", { name: "Orientation of Tab" });
    const chosen = screen.getAllByRole("radio", { name: "Portrait" }).find((r) => group.contains(r))!;
    expect(chosen.tabIndex).toBe(0);
    fireEvent.keyDown(chosen, { key: "ArrowRight" });
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    expect(t.calls.filter((c) => c.command === "set_device_orientation").map((c) => c.args?.setting)).toEqual(["ask", "portrait"]);
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Portrait");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Check now" }));
      await settle();
    });
    expect(screen.getByText("Couldn’t check for updates. Check the internet connection and try again.")).toBeTruthy();
  });

  it("titles its sections as primary level-2 headings; a paired device has the shared rename and critical forget buttons", async () => {
    const paired = [pairedRecord({ displayName: "Tab" })];
    useEngineStore.setState({ state: appStateSchema.parse(idleState({ paired })), update: { state: "idle" } });
    await renderPage();
    const sections = screen.getAllByRole("heading", { level: 2 });
    expect(sections.map((h) => h.textContent)).toEqual(["General", "Updates", "Privacy", "Touch and pen", "Paired devices", "About"]);
    for (const h of sections) expect(h.className.split(" ")).toEqual(expect.arrayContaining(["text-title-small", "text-primary"]));
    const block = screen.getByRole("group", { name: "Tab" });
    expect(within(block).getByRole("heading", { level: 3 }).textContent).toBe("Tab");
    fireEvent.click(within(block).getByRole("button", { name: "Rename Tab" }));
    expect(useViewStore.getState().dialog).toEqual({ kind: "rename", pairedId: paired[0]!.id });
    const forget = within(block).getByRole("button", { name: "Forget Tab" });
    expect(forget.querySelector(".text-error")?.textContent).toBe("Forget");
    fireEvent.click(forget);
    expect(useViewStore.getState().dialog).toEqual({ kind: "forget", pairedId: paired[0]!.id });
  });
});

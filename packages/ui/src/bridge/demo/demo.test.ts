import { afterEach, describe, expect, it, vi } from "vitest";
import { appStateSchema, accountViewSchema, type AppState } from "../schemas";
import { parsePayload } from "../parse";
import { DEMO_NAMES, DEMO_STATES, KEY_A, isDemoName } from "./states";
import { DEMO_APPROVABLE_CODE, DEMO_PASSWORD, demoOptionsFromQuery, fakeTransport, type DemoOptions } from "./fake-transport";

const options = (o: Partial<DemoOptions> = {}): DemoOptions => ({ ...demoOptionsFromQuery(""), connectDelayMs: 10, repairDelayMs: 10, ...o });

async function stateOf(t: ReturnType<typeof fakeTransport>): Promise<AppState> {
  const parsed = parsePayload(appStateSchema, await t.invoke("get_state"));
  if (!parsed.ok) throw new Error(parsed.error);
  return parsed.value;
}

afterEach(() => vi.useRealTimers());

describe("demo states", () => {
  it.each(DEMO_NAMES)("%s passes the state schema", (name) => {
    const parsed = parsePayload(appStateSchema, JSON.stringify(DEMO_STATES[name]));
    expect(parsed.ok ? "ok" : parsed.error).toBe("ok");
  });

  it("reads its options from the query and counts only own names", () => {
    expect(demoOptionsFromQuery("?demo=nope").demo).toBe("devices");
    expect(demoOptionsFromQuery("?demo=pairing&lang=de")).toMatchObject({ demo: "pairing", language: "de" });
    expect(demoOptionsFromQuery("?intro=1&usb=0&repair=done&cable=bogus&update=ready")).toMatchObject({
      introduction: true, wifiOnly: true, repair: "done", cable: undefined, update: "ready",
    });
    expect(isDemoName("toString")).toBe(false);
  });
});

describe("demo commands", () => {
  it("connects by a cable phone's Wi-Fi connection and streams after the delay", async () => {
    vi.useFakeTimers();
    const t = fakeTransport(options({ demo: "usbAndWifi" }));
    const notes: unknown[] = [];
    await t.listen("lm-notification", (p) => notes.push(JSON.parse(String(p))));
    expect(await t.invoke("connect", { id: "connect:net:5e5e5e5e5e5e5e5e" })).toBe(true);
    expect((await stateOf(t)).session).toMatchObject({ state: "starting", device: "moto g24", link: "wifi" });
    await vi.advanceTimersByTimeAsync(10);
    expect((await stateOf(t)).session).toMatchObject({ state: "streaming", stream: { width: 720, height: 1612 } });
    expect(notes).toEqual([{ kind: "connected", device: "moto g24", link: "wifi", title: "", text: "" }]);
  });

  it("refuses to connect a device whose action is repair", async () => {
    const t = fakeTransport(options());
    const before = await t.invoke("get_state");
    expect(await t.invoke("connect", { id: "connect:usb:usb-1" })).toBe(false);
    expect(await t.invoke("get_state")).toBe(before);
  });

  it("turns the streaming display and leaves an ask setting alone", async () => {
    const t = fakeTransport(options({ demo: "streaming" }));
    expect(await t.invoke("turn_device", { id: "forget:" + KEY_A, orientation: "portrait" })).toBe(true);
    const s = await stateOf(t);
    expect(s.session).toMatchObject({ orientation: "portrait", stream: { width: 1800, height: 2880 } });
    expect(s.paired[0]?.orientation).toBe("ask");
  });

  it("a failed cable job changes no device", async () => {
    vi.useFakeTimers();
    const t = fakeTransport(options({ demo: "cableSetup", cable: "failed" }));
    const before = await t.invoke("get_state");
    const answer = t.invoke("bind_usb_device", { id: "connect:usb:04e8:6860@1:[11]" });
    await vi.advanceTimersByTimeAsync(10);
    expect(await answer).toBe("failed");
    expect(await t.invoke("get_state")).toBe(before);
  });

  it("settings follow the options and saves", async () => {
    const t = fakeTransport(options({ introduction: true, language: "de", wifiOnly: true }));
    expect(await t.invoke("ui_settings")).toMatchObject({ language: "de", introductionCompletedVersion: 0 });
    expect(await t.invoke("app_info")).toMatchObject({ firstRelease: true, demo: true });
  });
});

describe("demo account", () => {
  async function account(t: ReturnType<typeof fakeTransport>) {
    const parsed = parsePayload(accountViewSchema, await t.invoke("account_state"));
    if (!parsed.ok) throw new Error(parsed.error);
    return parsed.value;
  }

  it("signs in with the demo password only, reporting a wrong one through the view", async () => {
    const t = fakeTransport(options());
    expect(await t.invoke("account_sign_in_password", { email: " A@B.CO ", password: "nope" })).toBe("ok");
    expect(await account(t)).toMatchObject({ status: "signedOut", error: "wrongPassword" });
    expect(await t.invoke("account_sign_in_password", { email: "a@b", password: DEMO_PASSWORD })).toBe("invalidEmail");
    await t.invoke("account_sign_in_password", { email: " A@B.CO ", password: DEMO_PASSWORD });
    expect(await account(t)).toMatchObject({ status: "signedIn", email: "a@b.co" });
  });

  it("approves codes only when signed in and well formed", async () => {
    const t = fakeTransport(options());
    expect(await t.invoke("account_approve_code", { code: "246-810" })).toBe("unauthenticated");
    expect(await t.invoke("account_approve_code", { code: "24681" })).toBe("wrongCode");
    expect((await account(t)).error).toBe("wrongCode");
    await t.invoke("account_sign_in_password", { email: "a@b.co", password: DEMO_PASSWORD });
    await t.invoke("account_approve_code", { code: DEMO_APPROVABLE_CODE });
    expect(await account(t)).toMatchObject({ notice: "deviceApproved", error: null });
  });

  it("shows a link code whose QR text the schema accepts, then approves and confirms it", async () => {
    const t = fakeTransport(options());
    expect(await t.invoke("account_start_link")).toBe("ok");
    expect((await account(t)).link?.code).toMatch(/^\d{6}$/);
    expect(await t.invoke("account_test_approve")).toBe(true);
    expect(await t.invoke("account_confirm_link")).toBe("ok");
    expect((await account(t)).status).toBe("signedIn");
    expect(await t.invoke("account_start_link")).toBe("unknown");
  });
});

import { describe, expect, it } from "vitest";
import { accountViewSchema, type AccountView } from "../bridge/schemas";
import { LINK_PAGE_PREFIX } from "../config";
import { accountSection } from "./account";

const view = (o: Partial<AccountView>): AccountView =>
  accountViewSchema.parse({ backend: "firebase", status: "signedOut", email: null, error: null, ...o });

describe("account section", () => {
  it("is hidden without a view and with the not-configured backend", () => {
    expect(accountSection(null, null)).toBeNull();
    expect(accountSection(view({ backend: "notConfigured" }), null)).toBeNull();
  });

  it.each([
    [{ status: "signedOut" }, { kind: "signInForm", sending: false, resetting: false, notice: null, error: null }],
    [{ status: "sending", notice: "sendingReset" }, { kind: "signInForm", sending: true, resetting: true }],
    [{ status: "signedOut", notice: "resetSent" }, { kind: "signInForm", notice: { key: "desktop.settings.account.password.resetSent" } }],
    [{ status: "signingIn" }, { kind: "working", text: { key: "desktop.settings.account.signingIn" } }],
    [{ status: "linkStarting" }, { kind: "working", text: { key: "desktop.settings.account.phone.starting" } }],
    [{ status: "linkShown" }, { kind: "working", text: { key: "desktop.settings.account.phone.starting" } }],
    [{ status: "linkSent" }, { kind: "linkSent", text: { key: "desktop.settings.account.linkSent", params: { email: "" } } }],
    [{ status: "linkApproved", email: "a@b.co" }, { kind: "confirm", title: { key: "desktop.settings.account.approved.title", params: { email: "a@b.co" } } }],
    [{ status: "linkApproved" }, { kind: "confirm", title: { key: "desktop.settings.account.approved.titleNoEmail" } }],
    [
      { status: "signedIn", email: "a@b.co", notice: "computerApproved" },
      { kind: "signedIn", approveNotice: { key: "desktop.settings.account.approve.computerApproved" }, approving: false, signingOutOthers: false },
    ],
    [{ status: "signedIn", notice: "signingOutOthers" }, { kind: "signedIn", signingOutOthers: true, othersSignedOut: false }],
    [{ status: "signedIn", notice: "othersSignedOut" }, { kind: "signedIn", othersSignedOut: true }],
    [{ status: "signedIn", notice: "approving", error: "codeUsed" }, { kind: "signedIn", approving: true, error: { key: "desktop.settings.account.error.codeUsed" } }],
  ] as [Partial<AccountView>, object][])("%j shows %j", (v, content) => {
    expect(accountSection(view(v), null)?.content).toMatchObject(content);
  });

  it("shows the code in two groups with leading zeros, and the test approval only with the fake backend", () => {
    const link = { code: "012345", qr: LINK_PAGE_PREFIX + "abc.def", expiresAtMs: 1 };
    const fake = accountSection(view({ backend: "fake", status: "linkShown", link }), null)!;
    expect(fake.content).toMatchObject({
      kind: "codeShown",
      code: "012 345",
      qr: link.qr,
      steps: { key: "desktop.settings.account.phone.steps", params: { code: "012 345" } },
      testApprove: true,
    });
    expect(fake.testNote).toEqual({ key: "desktop.settings.account.testNote" });
    const real = accountSection(view({ status: "linkShown", link }), null)!;
    expect(real.content).toMatchObject({ testApprove: false });
    expect(real.testNote).toBeNull();
  });

  it("prefers the page's own error over the view's and words unknown codes as a general failure", () => {
    const v = view({ error: "network" });
    expect(accountSection(v, null)?.content).toMatchObject({ error: { key: "desktop.settings.account.error.network" } });
    expect(accountSection(v, "wrongPassword")?.content).toMatchObject({ error: { key: "desktop.settings.account.error.wrongPassword" } });
    expect(accountSection(v, "unauthenticated")?.content).toMatchObject({ error: { key: "desktop.settings.account.error.unknown" } });
    expect(accountSection(view({ error: "constructor" }), null)?.content).toMatchObject({ error: { key: "desktop.settings.account.error.unknown" } });
  });
});

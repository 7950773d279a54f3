import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";

// A build whose download page is final: the get-app step offers its QR code and a copy button.
vi.mock("../config", async (original) => ({ ...(await original<typeof import("../config")>()), PRODUCT_WEB_HOST_IS_PLACEHOLDER: false }));

const { installTransport } = await import("../bridge");
const { scriptedTransport } = await import("../test/scripted-transport");
const { resetStores, settle } = await import("../test/reset");
const { useViewStore } = await import("../stores/view");
const { start } = await import("../stores/intro");
const { AppProviders } = await import("../app/providers");
const { IntroductionScreen } = await import("./screen");
const { DEVICE_APP_LINK } = await import("../config");

describe("get-app step with a final address", () => {
  it("shows the QR code of the address and says Link copied only after a copy answered true", async () => {
    resetStores();
    const t = scriptedTransport({ copy_text: false });
    installTransport(t);
    useViewStore.setState({ intro: { ...start(false, 0), step: "getApp", device: "apple" } });
    render(
      <AppProviders>
        <IntroductionScreen />
      </AppProviders>,
    );
    expect(screen.getByRole("img", { name: "QR code to get KIVO" })).toBeTruthy();
    expect(screen.getByText(/The iPad and iPhone app is not out yet/)).toBeTruthy();
    const copy = async () =>
      act(async () => {
        fireEvent.click(screen.getByRole("button", { name: "Copy link" }));
        await settle();
      });
    await copy();
    expect(t.calls.find((c) => c.command === "copy_text")?.args).toEqual({ text: DEVICE_APP_LINK });
    expect(screen.queryByText("Link copied")).toBeNull();
    t.answers.set("copy_text", true);
    await copy();
    expect(screen.getByText("Link copied")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Back" }));
      await settle();
    });
    expect(screen.getByRole("button", { name: "I have an iPad or iPhone" })).toBeTruthy();
    expect(screen.queryByText("Link copied")).toBeNull();
  });
});

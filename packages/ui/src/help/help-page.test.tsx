import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { appInfoSchema, installTransport } from "../bridge";
import { scriptedTransport, type ScriptedTransport } from "../test/scripted-transport";
import { resetStores, settle } from "../test/reset";
import { useEngineStore } from "../stores/engine";
import { AppProviders } from "../app/providers";
import { viewActions } from "../actions";
import { CONTACT_PAGE_LINK } from "../config";
import { HelpPage } from "./help-page";

let t: ScriptedTransport;
beforeEach(() => {
  resetStores();
  t = scriptedTransport({ copy_text: "true" });
  installTransport(t);
  useEngineStore.setState({ info: appInfoSchema.parse({ version: "0.4.0", build: 12, os: "Windows 10 Pro", firstRelease: false }) });
});

const press = async (name: string) => {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
    await settle();
  });
};

describe("help page", () => {
  it("a copy answered with anything but true says so, and the status goes with the page", async () => {
    render(
      <AppProviders>
        <HelpPage />
      </AppProviders>,
    );
    await press("Copy diagnostics");
    const sent = t.calls.find((c) => c.command === "copy_text")?.args?.text as string;
    expect(sent.split("\n").slice(0, 3)).toEqual(["KIVO 0.4.0 (build 12)", "System: Windows 10 Pro", "Wi-Fi only: no"]);
    expect(screen.getByText("Couldn’t copy. Try again.")).toBeTruthy();
    t.answers.set("copy_text", true);
    await press("Copy diagnostics");
    expect(screen.getByText("Copied. Paste it into your message to support.")).toBeTruthy();
    act(() => viewActions.showPage("devices"));
    expect(screen.queryByText(/Copied/)).toBeNull();
  });

  it("opens the contact form with the app text and the computer kind, and shows a placeholder download address as text", async () => {
    render(
      <AppProviders>
        <HelpPage />
      </AppProviders>,
    );
    await press("Open the contact form");
    expect(t.calls.find((c) => c.command === "open_url")?.args).toEqual({
      url: CONTACT_PAGE_LINK + "?topic=support&app=KIVO+0.4.0+%2812%29+Windows+10+Pro&computer=windows-10",
    });
    expect(screen.queryByRole("button", { name: "Open the page" })).toBeNull();
    expect(screen.getByText("kivo.example.com/download")).toBeTruthy();
    await press("Show");
    expect(t.calls.some((c) => c.command === "log_line" && c.args?.line === "introduction started (help)")).toBe(true);
  });
});

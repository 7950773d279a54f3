// The introduction: a full-window guide from the device app to the first connection.
import { useEffect, useRef, type ReactNode } from "react";
import { Button } from "../kit/button";
import { Icon } from "../kit/icon";
import { guidePalette } from "../kit/palette";
import { Picture, type ChatPicture } from "../kit/pictures";
import { LoadingIndicator, QrCode } from "../kit/status";
import { PaletteOverride } from "../kit/theme";
import { cx, Heading, Text } from "../kit/text";
import { FOCUSABLE_BY_CODE } from "../kit/focus";
import { Banner, BusyButton } from "../kit/page-parts";
import { REPAIR_RUNNING } from "../actions";
import { useSay, type Say } from "../stores/use-say";
import { words, type Words } from "../texts/words";
import { NearbyList, NetworkBanner } from "../devices/components";
import { findBodyKey, findChecks, GET_APP_CHOICE_LOOKS } from "./content";
import { GET_APP_CHOICES, type IntroStep } from "../stores/intro";
import { useIntroduction, type IntroductionView } from "./view-model";

const PICTURES: Record<IntroStep, ChatPicture | null> = {
  welcome: "welcome",
  getApp: "download",
  connect: "sameWifi",
  repair: null,
  find: "openApp",
  connected: "whichComputer",
};

const PICTURE_WIDTH = 280;

function titleOf(v: IntroductionView): Words {
  switch (v.intro.step) {
    case "welcome":
      return words("desktop.intro.welcome.title");
    case "getApp":
      return words("desktop.intro.getApp.title");
    case "connect":
      return v.connect.title;
    case "repair":
      return words("shared.problem.driverMissing.title");
    case "find":
      return words("desktop.intro.find.title");
    case "connected":
      return v.intro.connected?.title ?? words("desktop.intro.connected.done");
  }
}

function modalOpen(): boolean {
  return document.querySelector('[aria-modal="true"]') !== null;
}

function Bullets({ lines, say }: { lines: Words[]; say: Say }) {
  return (
    <ul className="m-0 flex list-none flex-col gap-1 p-0">
      {lines.map((line, i) => (
        <li key={i}>
          <Text>{"\u2022 " + say(line)}</Text>
        </li>
      ))}
    </ul>
  );
}

function GetAppBody({ v, say }: { v: IntroductionView; say: Say }) {
  const page = v.getApp;
  if (page.kind === "choose") {
    return (
      <>
        <Text variant="bodyLarge" tone="onSurfaceVariant">
          {say(page.body)}
        </Text>
        <div className="flex flex-col items-start gap-1">
          {GET_APP_CHOICES.map((choice) => {
            const look = GET_APP_CHOICE_LOOKS[choice];
            return <Button key={choice} variant={look.variant} glyph={look.glyph} label={say(words(look.label))} onPress={() => v.choose(choice)} />;
          })}
        </div>
      </>
    );
  }
  return (
    <>
      <Text variant="bodyLarge" tone="onSurfaceVariant">
        {say(page.body)}
      </Text>
      {page.qr && <QrCode value={page.link.url} size={168} name={say(words("desktop.intro.getApp.qrLabel"))} />}
      <Text variant="titleMedium" breakAnywhere className="select-text">
        {page.link.shown}
      </Text>
      {page.qr && (
        <div className="flex flex-wrap items-center gap-3">
          <Button variant="text" glyph="share" label={say(words("desktop.intro.getApp.copyLink"))} onPress={() => v.copyLink(page.link.url)} />
          <span role="status" aria-live="polite">
            {v.linkCopied && <Text tone="primary">{say(words("desktop.intro.getApp.copied"))}</Text>}
          </span>
        </div>
      )}
    </>
  );
}

function ConnectBody({ v, say }: { v: IntroductionView; say: Say }) {
  return (
    <>
      <Text variant="bodyLarge" tone="onSurfaceVariant">
        {say(v.connect.body)}
      </Text>
      {v.warning && <NetworkBanner warning={v.warning} onOpenSettings={v.openNetworkSettings} />}
      <div className="flex flex-col gap-2">
        {v.connect.ways.map((way) => (
          <div key={way.glyph} className="flex gap-4 rounded-list bg-surface-container-high px-5 py-4">
            <Icon name={way.glyph} size={24} tone="primary" />
            <div className="flex min-w-0 flex-1 flex-col gap-1">
              <Text variant="titleSmall">{say(way.title)}</Text>
              <Text tone="onSurfaceVariant">{say(way.body)}</Text>
              {way.hint && (
                <Text variant="bodySmall" tone="onSurfaceVariant">
                  {say(way.hint)}
                </Text>
              )}
              {way.note && (
                <Text variant="labelMedium" tone="primary">
                  {say(way.note)}
                </Text>
              )}
            </div>
          </div>
        ))}
      </div>
    </>
  );
}

function RepairBody({ v, say }: { v: IntroductionView; say: Say }) {
  return (
    <>
      <Text variant="bodyLarge" tone="onSurfaceVariant">
        {say(words("desktop.intro.repair.message"))}
      </Text>
      {v.repairFailure && (
        <Banner
          severity="error"
          title={say(v.repairFailure.title)}
          message={say(v.repairFailure.message)}
          action={<Button variant="outlined" label={say(words("desktop.problem.openLogFolder.label"))} onPress={v.openLogFolder} />}
        />
      )}
    </>
  );
}

function FoundRows({ v, say }: { v: IntroductionView; say: Say }) {
  return (
    <div className="flex flex-col gap-2">
      <Text variant="titleSmall" tone="primary">
        {say(words("desktop.devices.nearby.title"))}
      </Text>
      <NearbyList rows={v.rows} wiring={v.devices} />
    </div>
  );
}

function FindBody({ v, say }: { v: IntroductionView; say: Say }) {
  let after: ReactNode;
  if (v.findState === "found") after = <FoundRows v={v} say={say} />;
  else if (v.findState === "nothingYet") {
    after = (
      <div aria-live="polite" data-testid="intro-nothing-found" className="flex flex-col gap-2 rounded-list bg-surface-container-high px-5 py-4">
        <Text variant="titleSmall">{say(words("desktop.intro.find.empty.title"))}</Text>
        <Bullets lines={findChecks(v.release)} say={say} />
        <div className="flex">
          <Button variant="text" glyph="sync" label={say(words("desktop.devices.searchAgain"))} onPress={v.searchAgain} />
        </div>
      </div>
    );
  } else {
    const searching = say(words("desktop.intro.find.searching"));
    after = (
      <div className="flex flex-col items-start gap-2">
        <div className="flex items-center gap-3" data-testid="intro-searching">
          <LoadingIndicator name={searching} kind="small" />
          <Text>{searching}</Text>
        </div>
        <Button variant="text" label={say(words("desktop.intro.find.notShowingUp"))} onPress={v.showChecks} />
      </div>
    );
  }
  return (
    <>
      <Text variant="bodyLarge" tone="onSurfaceVariant">
        {say(words(findBodyKey(v.release)))}
      </Text>
      {!v.release.usb && v.warning && <NetworkBanner warning={v.warning} onOpenSettings={v.openNetworkSettings} />}
      {after}
    </>
  );
}

function ConnectedBody({ v, say }: { v: IntroductionView; say: Say }) {
  const connected = v.intro.connected;
  if (!connected) return null;
  return (
    <>
      <Text variant="bodyLarge" tone="onSurfaceVariant">
        {say(connected.body)}
      </Text>
      <Bullets lines={[v.tips[0], v.tips[1], connected.controls]} say={say} />
    </>
  );
}

function StepBody({ v, say }: { v: IntroductionView; say: Say }) {
  switch (v.intro.step) {
    case "welcome":
      return (
        <Text variant="bodyLarge" tone="onSurfaceVariant">
          {say(words("desktop.intro.welcome.body"))}
        </Text>
      );
    case "getApp":
      return <GetAppBody v={v} say={say} />;
    case "connect":
      return <ConnectBody v={v} say={say} />;
    case "repair":
      return <RepairBody v={v} say={say} />;
    case "find":
      return <FindBody v={v} say={say} />;
    case "connected":
      return <ConnectedBody v={v} say={say} />;
  }
}

function Pips({ count, index, say }: { count: number; index: number; say: Say }) {
  return (
    <div role="img" aria-label={say(words("desktop.intro.steps", { step: index + 1, count }))} className="flex items-center gap-2">
      {Array.from({ length: count }, (_, i) => (
        <span key={i} data-pip={i === index ? "current" : ""} className={cx("h-2 rounded-full", i === index ? "w-6 bg-primary" : "w-2 bg-outline")} />
      ))}
    </div>
  );
}

export function IntroductionScreen() {
  const say = useSay();
  const v = useIntroduction();
  const title = () => document.getElementById("intro-title");
  const step = v.intro.step;
  const picture = PICTURES[step];

  useEffect(() => {
    if (!modalOpen()) title()?.focus();
  }, [step, v.intro.device]);

  // Enter runs the primary action from nowhere in particular; Escape goes back or skips.
  const latest = useRef(v);
  latest.current = v;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (modalOpen() || event.defaultPrevented) return;
      const now = latest.current;
      if (event.key === "Enter") {
        const focused = document.activeElement;
        const idle = !focused || focused === document.body || focused === title();
        if (!idle || now.primaryKey === null) return;
        if (now.intro.step === "repair" && now.helperBusy) return;
        event.preventDefault();
        now.primary();
      } else if (event.key === "Escape") {
        event.preventDefault();
        if (now.canGoBack) now.back();
        else now.skip();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const primaryLabel = v.primaryKey ? say(words(v.primaryKey)) : null;
  const repairBusy = step === "repair" && v.repairRunning ? say(REPAIR_RUNNING) : null;
  return (
    <PaletteOverride roles={guidePalette}>
      <div className="flex h-full flex-col bg-surface">
        <div className="min-h-0 flex-1 overflow-y-auto">
          <div className="mx-auto flex min-h-full w-full max-w-[880px] flex-wrap items-center justify-center gap-10 px-10 py-10">
            {picture ? (
              <Picture name={picture} width={PICTURE_WIDTH} />
            ) : (
              <div aria-hidden="true" className="flex h-[120px] w-[120px] shrink-0 items-center justify-center rounded-full bg-primary-container">
                <Icon name="system_update" size={56} tone="onPrimaryContainer" />
              </div>
            )}
            <div className="flex min-w-[320px] flex-1 flex-col gap-4">
              <Heading level={1} variant="headlineMedium" id="intro-title" tabIndex={FOCUSABLE_BY_CODE} className="outline-none">
                {say(titleOf(v))}
              </Heading>
              <StepBody v={v} say={say} />
            </div>
          </div>
        </div>
        <div className="flex flex-wrap items-center gap-2 border-0 border-t border-solid border-outline-variant bg-surface-container px-6 py-2">
          <Button id="intro-skip" variant="text" label={say(words("desktop.intro.skip"))} onPress={v.skip} />
          <div className="flex flex-1 justify-center">
            <Pips count={v.pips.count} index={v.pips.index} say={say} />
          </div>
          {step === "repair" && <Button variant="outlined" label={say(words("desktop.intro.repair.notNow"))} onPress={v.notNow} />}
          {v.canGoBack && <Button variant="outlined" label={say(words("desktop.intro.back"))} onPress={v.back} />}
          {primaryLabel && (
            <BusyButton
              id={step === "connected" ? "intro-done" : undefined}
              label={primaryLabel}
              busyLabel={repairBusy}
              disabled={step === "repair" && v.helperBusy}
              onPress={v.primary}
            />
          )}
        </div>
      </div>
    </PaletteOverride>
  );
}

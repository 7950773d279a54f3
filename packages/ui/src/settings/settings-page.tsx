// The settings page: the app's own settings, touch and pen, paired devices, account and about.
import { useState } from "react";
import {
  CODECS, FRAME_RATE_SETTINGS, LANGUAGE_CHOICES, ORIENTATION_SETTINGS,
  type Codec, type FrameRateSetting, type LanguageChoice, type PairedView, type UpdateCheckResult, type VideoSetting,
} from "../bridge/schemas";
import { getBridge } from "../bridge";
import { deviceActions, settingsActions, viewActions } from "../actions";
import { useEngineStore } from "../stores/engine";
import { platformOf } from "../session/platform";
import { favouritesFirst } from "../devices/view";
import { ForgetButton, RenameButton } from "../devices/components";
import { Button } from "../kit/button";
import { Heading, Text } from "../kit/text";
import { useSay } from "../stores/use-say";
import { LOCALE_NAMES, type AppLocale } from "../texts/locales";
import { deviceName, words } from "../texts/words";
import { BusyButton, Page, Section } from "../kit/page-parts";
import { ChoiceGroup, Divider, SettingsCard, SwitchRow, type ChoiceGroupProps } from "../dialogs/controls";
import { accountShown } from "./account";
import { AccountSectionContent } from "./account-section";

const FRAME_RATE_LABELS: Record<FrameRateSetting, string> = {
  auto: "desktop.settings.paired.frameRate.auto",
  "60": "desktop.settings.paired.frameRate.fps60",
  "30": "desktop.settings.paired.frameRate.fps30",
};

/** Automatic, then the codecs the device supports (H.264 and HEVC when unknown), always with the current one. */
export function videoChoices(device: Pick<PairedView, "supportedVideo" | "video">): VideoSetting[] {
  const supported = new Set<Codec>(device.supportedVideo ?? ["h264", "hevc"]);
  if (device.video !== "auto") supported.add(device.video);
  return ["auto", ...CODECS.filter((c) => supported.has(c))];
}

/** A choice group with the room the settings cards leave around their rows. */
function Choices<T extends string>(props: ChoiceGroupProps<T>) {
  return (
    <div className="py-2">
      <ChoiceGroup {...props} />
    </div>
  );
}

function PairedBlock({ device }: { device: PairedView }) {
  const say = useSay();
  const name = deviceName(device.displayName);
  const named = say(name);
  return (
    <div role="group" aria-label={named} className="flex flex-col py-3">
      <div className="flex flex-wrap items-center gap-2">
        {device.favorite && (
          <Text tone="primary" role="img" aria-label={say(words("desktop.devices.row.favorite"))}>
            {"\u2605"}
          </Text>
        )}
        {/* The name keeps its line while it fits the row; the buttons wrap below it instead. */}
        <Heading level={3} variant="titleMedium" className="min-w-fit max-w-full flex-1">
          {named}
        </Heading>
        <Button
          variant="text"
          label={say(words(device.favorite ? "desktop.settings.paired.favoriteRemove" : "desktop.settings.paired.favoriteAdd"))}
          accessibleName={say(
            words(device.favorite ? "desktop.settings.paired.favoriteRemoveName" : "desktop.settings.paired.favoriteAddName", { device: name }),
          )}
          onPress={() => deviceActions.setFavorite(device.id, !device.favorite)}
        />
        <RenameButton device={named} onPress={() => viewActions.askRename(device.id)} />
        <ForgetButton device={named} critical onPress={() => viewActions.askForget(device.id)} />
      </div>
      <Text variant="titleSmall" className="pt-2">
        {say(words("desktop.settings.paired.orientation.title"))}
      </Text>
      <Choices
        label={say(words("desktop.settings.paired.orientation.name", { device: name }))}
        value={device.orientation}
        choices={ORIENTATION_SETTINGS.map((value) => ({ value, label: say(words("desktop.settings.paired.orientation." + value)) }))}
        onChange={(setting) => deviceActions.setOrientation(device.id, setting)}
      />
      <SwitchRow
        title={say(words("desktop.settings.paired.followRotation.title"))}
        body={say(words("desktop.settings.paired.followRotation.body"))}
        accessibilityLabel={say(words("desktop.settings.paired.followRotation.name", { device: name }))}
        value={device.followRotation}
        onChange={(follow) => deviceActions.setFollowRotation(device.id, follow)}
      />
      <Text variant="titleSmall" className="pt-2">
        {say(words("desktop.settings.paired.video.title"))}
      </Text>
      <Choices
        label={say(words("desktop.settings.paired.video.name", { device: name }))}
        value={device.video}
        choices={videoChoices(device).map((value) => ({ value, label: say(words("desktop.settings.paired.video." + value)) }))}
        onChange={(value) => deviceActions.setVideo(device.id, value)}
      />
      <Text variant="bodySmall" tone="onSurfaceVariant">
        {say(device.videoFallsBack ? words("desktop.settings.paired.video.fallsBack", { device: name }) : words("desktop.settings.paired.video.body"))}
      </Text>
      <Text variant="titleSmall" className="pt-4">
        {say(words("desktop.settings.paired.frameRate.title"))}
      </Text>
      <Choices
        label={say(words("desktop.settings.paired.frameRate.name", { device: name }))}
        value={device.frameRate}
        choices={FRAME_RATE_SETTINGS.map((value) => ({ value, label: say(words(FRAME_RATE_LABELS[value])) }))}
        onChange={(value) => deviceActions.setFrameRate(device.id, value)}
      />
      <Text variant="bodySmall" tone="onSurfaceVariant">
        {say(words("desktop.settings.paired.frameRate.body"))}
      </Text>
    </div>
  );
}

const CHECK_RESULT_KEYS: Partial<Record<UpdateCheckResult, string>> = {
  upToDate: "desktop.settings.updates.result.upToDate",
  found: "desktop.settings.updates.result.found",
  failed: "desktop.settings.updates.result.failed",
};

function UpdatesSection() {
  const say = useSay();
  const automatic = useEngineStore((s) => s.ui.updateAutomatically);
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<UpdateCheckResult | null>(null);
  const checkNow = async () => {
    setChecking(true);
    setResult(null);
    const answer = await getBridge().checkForUpdates();
    setResult(answer);
    setChecking(false);
  };
  const resultKey = result ? CHECK_RESULT_KEYS[result] : undefined;
  const label = say(words("desktop.settings.updates.checkNow"));
  return (
    <Section title={say(words("desktop.settings.updates.title"))}>
      <SettingsCard>
        <SwitchRow
          title={say(words("desktop.settings.updates.automatic.title"))}
          body={say(words("desktop.settings.updates.automatic.body"))}
          value={automatic}
          onChange={settingsActions.setUpdateAutomatically}
        />
        <Divider />
        <div className="flex flex-col gap-2 py-3">
          <div className="flex">
            <BusyButton variant="outlined" glyph="sync" label={label} busyLabel={checking ? label : null} onPress={() => void checkNow()} />
          </div>
          <div aria-live="polite" role="status">
            {resultKey && <Text tone="onSurfaceVariant">{say(words(resultKey))}</Text>}
          </div>
        </div>
      </SettingsCard>
    </Section>
  );
}

export function SettingsPage() {
  const say = useSay();
  const ui = useEngineStore((s) => s.ui);
  const startAtSignIn = useEngineStore((s) => s.startAtSignIn);
  const info = useEngineStore((s) => s.info);
  const state = useEngineStore((s) => s.state);
  const account = useEngineStore((s) => s.account);
  const update = useEngineStore((s) => s.update);
  const mac = platformOf(info).os === "macos";
  const languageChoices = LANGUAGE_CHOICES.map((value: LanguageChoice) => ({
    value,
    label:
      value === "system"
        ? say(words(mac ? "desktop.settings.language.systemMac" : "desktop.settings.language.system"))
        : LOCALE_NAMES[value as AppLocale],
  }));
  const paired = favouritesFirst(state?.paired ?? []);
  return (
    <Page title={say(words("desktop.settings.title"))}>
      <Section title={say(words("desktop.settings.general.title"))}>
        <SettingsCard>
          <SwitchRow
            title={say(words("desktop.settings.startAtSignIn.title"))}
            body={say(words(mac ? "desktop.settings.startAtSignIn.bodyMac" : "desktop.settings.startAtSignIn.body"))}
            value={startAtSignIn === true}
            disabled={startAtSignIn === null}
            onChange={(on) => void settingsActions.setStartAtSignIn(on)}
          />
          <Divider />
          <Text variant="titleSmall" className="pt-3">
            {say(words("desktop.settings.language.title"))}
          </Text>
          <Choices
            label={say(words("desktop.settings.language.title"))}
            value={ui.language}
            choices={languageChoices}
            onChange={settingsActions.setLanguage}
          />
        </SettingsCard>
      </Section>
      {accountShown(account) && (
        <Section title={say(words("desktop.settings.account.title"))}>
          <SettingsCard>
            <AccountSectionContent view={account} />
          </SettingsCard>
        </Section>
      )}
      {update && update.state !== "off" && <UpdatesSection />}
      <Section title={say(words("desktop.settings.privacy.title"))}>
        <SettingsCard>
          <SwitchRow
            title={say(words("desktop.settings.usageData.title"))}
            body={say(words("desktop.settings.usageData.body"))}
            value={ui.shareUsageData}
            onChange={settingsActions.setShareUsageData}
          />
        </SettingsCard>
      </Section>
      <Section title={say(words("desktop.settings.input.heading"))}>
        <SettingsCard>
          <SwitchRow
            title={say(words("desktop.settings.input.title"))}
            body={say(words("desktop.settings.input.body"))}
            value={state?.inputAllowed ?? false}
            disabled={state === null}
            onChange={settingsActions.allowInput}
          />
        </SettingsCard>
      </Section>
      <Section
        title={say(words("desktop.settings.paired.title"))}
        actions={<Button variant="outlined" glyph="phonelink_lock" label={say(words("desktop.devices.pairNewDevice"))} onPress={deviceActions.pairNewDevice} />}
      >
        <SettingsCard>
          {paired.length === 0 ? (
            <Text tone="onSurfaceVariant" className="py-4">
              {say(words("desktop.settings.paired.none"))}
            </Text>
          ) : (
            paired.map((device, i) => (
              <div key={device.id}>
                {i > 0 && <Divider />}
                <PairedBlock device={device} />
              </div>
            ))
          )}
        </SettingsCard>
      </Section>
      <Section title={say(words("desktop.settings.about.title"))}>
        <SettingsCard>
          <div className="flex flex-col gap-3 py-4">
            <Text tone="onSurfaceVariant">{say(words("desktop.settings.about.version", { version: info?.version ?? "" }))}</Text>
            <div className="flex flex-wrap gap-2">
              <Button variant="outlined" glyph="description" label={say(words("desktop.settings.about.licence"))} onPress={() => viewActions.showDocument("licence")} />
              <Button variant="outlined" glyph="code" label={say(words("desktop.settings.about.notices"))} onPress={() => viewActions.showDocument("notices")} />
            </div>
          </div>
        </SettingsCard>
      </Section>
    </Page>
  );
}

// The help page: log folder, diagnostics, contact form, the introduction again and the device app.
import type { ReactNode } from "react";
import { helpActions, introActions } from "../actions";
import { useEngineStore } from "../stores/engine";
import { useViewStore } from "../stores/view";
import { DEVICE_APP_LINKS, contactSupportUrl, getAppOffer, releaseOf } from "../session/words";
import { usePlatform } from "../stores/platform";
import { Button } from "../kit/button";
import { Icon } from "../kit/icon";
import { Heading, Text } from "../kit/text";
import { useSay } from "../stores/use-say";
import { words } from "../texts/words";
import { Page } from "../kit/page-parts";
import { computerKind, contactAppText, diagnosticsReport } from "./diagnostics";

function HelpRow({ glyph, title, body, children }: { glyph: string; title: string; body: string; children?: ReactNode }) {
  return (
    <div className="flex min-h-[72px] flex-wrap items-center gap-4 rounded-list bg-surface-container-lowest px-5 py-4">
      <Icon name={glyph} size={24} tone="primary" />
      <div className="flex min-w-[240px] flex-1 flex-col gap-1">
        <Heading level={2} variant="titleSmall">
          {title}
        </Heading>
        <Text tone="onSurfaceVariant">{body}</Text>
      </div>
      <div className="flex flex-wrap items-center">{children}</div>
    </div>
  );
}

export function HelpPage() {
  const say = useSay();
  const copied = useViewStore((s) => s.diagnosticsCopied);
  const info = useEngineStore((s) => s.info);
  const offer = getAppOffer(DEVICE_APP_LINKS.android, releaseOf(usePlatform()));
  const copy = () => {
    const engine = useEngineStore.getState();
    void helpActions.copyDiagnostics(diagnosticsReport(engine.state, engine.info, say.speaker.locale, new Date()));
  };
  const openContact = () => helpActions.openUrl(contactSupportUrl(contactAppText(info), null, computerKind(info?.os)));
  return (
    <Page title={say(words("desktop.help.title"))}>
      <div className="flex flex-col gap-1">
        <HelpRow glyph="description" title={say(words("desktop.help.logs.title"))} body={say(words("desktop.help.logs.body"))}>
          <Button variant="outlined" glyph="open_in_new" label={say(words("desktop.help.logs.open"))} onPress={helpActions.openLogFolder} />
        </HelpRow>
        <HelpRow glyph="info" title={say(words("desktop.help.diagnostics.title"))} body={say(words("desktop.help.diagnostics.body"))}>
          <span role="status" aria-live="polite" className="mr-3 empty:mr-0">
            {copied !== null && (
              <Text tone={copied ? "primary" : "error"}>
                {say(words(copied ? "desktop.help.diagnostics.copied" : "desktop.help.diagnostics.notCopied"))}
              </Text>
            )}
          </span>
          <Button variant="outlined" glyph="share" label={say(words("desktop.help.diagnostics.copy"))} onPress={copy} />
        </HelpRow>
        <HelpRow glyph="mail" title={say(words("desktop.help.contact.title"))} body={say(words("desktop.help.contact.body"))}>
          <Button variant="outlined" glyph="open_in_new" label={say(words("desktop.help.contact.open"))} onPress={openContact} />
        </HelpRow>
        <HelpRow glyph="help" title={say(words("desktop.help.intro.title"))} body={say(words("desktop.help.intro.body"))}>
          <Button variant="outlined" label={say(words("desktop.help.intro.show"))} onPress={() => introActions.start(true)} />
        </HelpRow>
        <HelpRow
          glyph="download"
          title={say(words("desktop.help.getApp.title"))}
          body={say(offer.kind === "open" ? words("desktop.help.getApp.body") : offer.instruction)}
        >
          {offer.kind === "open" ? (
            <Button variant="outlined" glyph="open_in_new" label={say(words("desktop.help.getApp.open"))} onPress={() => helpActions.openUrl(offer.url)} />
          ) : (
            <Text variant="titleMedium" breakAnywhere className="select-text">
              {offer.shown}
            </Text>
          )}
        </HelpRow>
      </div>
    </Page>
  );
}

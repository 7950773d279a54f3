// The pages of the shell page. Their content grows on the kit; each has one level-1 heading.
import { Heading, Text } from "../kit/text";
import { Button } from "../kit/button";
import { useSay } from "../texts/use-say";
import { words } from "../texts/words";
import { introActions } from "../actions";

function PageFrame({ title, subtitle, children }: { title: string; subtitle?: string; children?: React.ReactNode }) {
  return (
    <div className="flex flex-col gap-2 px-8 py-6">
      <Heading level={1} variant="headlineMedium">
        {title}
      </Heading>
      {subtitle && <Text tone="onSurfaceVariant">{subtitle}</Text>}
      {children}
    </div>
  );
}

export { DevicesPage } from "../devices/page";

export function SettingsPage() {
  const say = useSay();
  return <PageFrame title={say(words("desktop.settings.title"))} />;
}

export function HelpPage() {
  const say = useSay();
  return <PageFrame title={say(words("desktop.help.title"))} />;
}

export function IntroductionScreen() {
  const say = useSay();
  return (
    <div className="flex h-full flex-col bg-surface">
      <div className="flex flex-1 flex-col gap-4 p-8">
        <Heading level={1} variant="headlineMedium" id="intro-title">
          {say(words("desktop.intro.welcome.title"))}
        </Heading>
      </div>
      <div className="flex items-center border-0 border-t border-solid border-outline-variant bg-surface-container px-6 py-3">
        <Button id="intro-skip" variant="text" label={say(words("desktop.intro.skip"))} onPress={() => introActions.finish("skipped")} />
      </div>
    </div>
  );
}

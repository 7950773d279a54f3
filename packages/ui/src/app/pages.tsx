// The pages of the shell page. Their content grows on the kit; each has one level-1 heading.
import { Heading, Text } from "../kit/text";
import { useSay } from "../texts/use-say";
import { words } from "../texts/words";
import { UpdateBanner } from "../help/update-banner";

export { SettingsPage } from "../settings/settings-page";
export { HelpPage } from "../help/help-page";
export { IntroductionScreen } from "../intro/screen";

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

export function DevicesPage() {
  const say = useSay();
  return (
    <PageFrame title={say(words("desktop.devices.title"))} subtitle={say(words("desktop.devices.subtitle"))}>
      <UpdateBanner />
    </PageFrame>
  );
}

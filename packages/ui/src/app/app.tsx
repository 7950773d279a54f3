import { useEffect, useState } from "react";
import { Icon, loadIconFont } from "../kit/icon";
import { hoveredIn, Tappable } from "../kit/tappable";
import { cx, Text } from "../kit/text";
import { PAGES, useViewStore, type Page } from "../stores/view";
import { useEngineSync, useShellSync } from "../actions/sync";
import { useSay } from "../stores/use-say";
import { words } from "../texts/words";
import { viewActions } from "../actions";
import { AppProviders } from "./providers";
import { DialogLayer } from "./dialog-layer";
import { FOCUSABLE_BY_CODE, FOCUSABLE_BY_KEYBOARD, groupKeys, useRovingFocus } from "../kit/focus";
import { DevicesPage, HelpPage, IntroductionScreen, SettingsPage } from "./pages";

export const NAV_ENTRIES: readonly { page: Page; icon: string; label: string }[] = [
  { page: "devices", icon: "tablet_android", label: "desktop.nav.devices" },
  { page: "settings", icon: "settings", label: "desktop.nav.settings" },
  { page: "help", icon: "help", label: "desktop.nav.help" },
];

function NavRail() {
  const say = useSay();
  const page = useViewStore((s) => s.page);
  const { ref, focus } = useRovingFocus();
  const select = (i: number) => {
    const entry = NAV_ENTRIES[i];
    if (entry && entry.page !== useViewStore.getState().page) viewActions.showPage(entry.page);
  };
  return (
    <nav className="flex w-[232px] shrink-0 flex-col gap-1 bg-surface-container-low px-3 py-5">
      <div className="mb-4 flex items-center gap-3 px-3">
        <Icon name="desktop_windows" size={26} tone="primary" />
        <Text variant="titleMedium">{say(words("desktop.app.title"))}</Text>
      </div>
      <div role="tablist" aria-orientation="vertical" aria-label={say(words("desktop.nav.label"))} className="flex flex-col gap-1">
        {NAV_ENTRIES.map((entry, i) => {
          const selected = entry.page === page;
          const tone = selected ? "onSecondaryContainer" : "onSurfaceVariant";
          return (
            <Tappable
              key={entry.page}
              ref={ref(i)}
              id={"nav-" + entry.page}
              role="tab"
              aria-selected={selected}
              aria-label={say(words(entry.label))}
              tabIndex={selected ? FOCUSABLE_BY_KEYBOARD : FOCUSABLE_BY_CODE}
              layer={false}
              onPress={() => viewActions.showPage(entry.page)}
              onKeyDown={groupKeys(i, NAV_ENTRIES.length, select, focus)}
              className={cx("flex min-h-[48px] items-center gap-3 rounded-full px-4", selected && "bg-secondary-container")}
            >
              {(press) => (
                <>
                  <Icon name={entry.icon} size={22} tone={tone} />
                  <Text variant="labelLarge" tone={tone}>
                    {say(words(entry.label))}
                  </Text>
                  {!selected && hoveredIn(press) && (
                    <span aria-hidden="true" className="pointer-events-none absolute inset-0 rounded-full bg-on-surface/5" />
                  )}
                </>
              )}
            </Tappable>
          );
        })}
      </div>
    </nav>
  );
}

const PAGE_COMPONENTS: Record<Page, () => React.JSX.Element> = {
  devices: DevicesPage,
  settings: SettingsPage,
  help: HelpPage,
};

export function ShellPage() {
  const introActive = useViewStore((s) => s.intro.active);
  const page = useViewStore((s) => s.page);
  const Current = PAGE_COMPONENTS[page] ?? PAGE_COMPONENTS[PAGES[0]];
  return (
    <DialogLayer>
      {introActive ? (
        <IntroductionScreen />
      ) : (
        <div className="flex h-full flex-row bg-surface">
          <NavRail />
          <div role="tabpanel" aria-labelledby={"nav-" + page} className="min-w-0 flex-1 overflow-y-auto">
            <Current />
          </div>
        </div>
      )}
    </DialogLayer>
  );
}

function ShellSync({ drawn }: { drawn: boolean }) {
  useShellSync(drawn);
  return null;
}

export function App() {
  useEngineSync();
  const [drawn, setDrawn] = useState(false);
  useEffect(() => {
    let live = true;
    void loadIconFont().finally(() => live && setDrawn(true));
    return () => {
      live = false;
    };
  }, []);
  return (
    <AppProviders>
      <ShellSync drawn={drawn} />
      {drawn && <ShellPage />}
    </AppProviders>
  );
}

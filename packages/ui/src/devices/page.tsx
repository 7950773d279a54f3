// The devices page: banners, session cards, nearby devices and the paired ones away.
import { Button } from "../kit/button";
import { LoadingIndicator } from "../kit/status";
import { Text } from "../kit/text";
import { useSay } from "../stores/use-say";
import { words } from "../texts/words";
import { Banner, Page, RowList, Section } from "../kit/page-parts";
import { EmptyState, NearbyList, NetworkBanner, PairedRow, problemAction, SessionCard } from "./components";
import { UpdateBanner } from "./update-banner";
import { useDevices, type DevicesWiring } from "./use-devices";
import type { SessionCard as Card } from "./view";

function Card_({ card, wiring }: { card: Card; wiring: DevicesWiring }) {
  return (
    <SessionCard
      card={card}
      jobs={wiring.jobs}
      cableBusy={wiring.cableBusyOf(card)}
      actions={{
        onDisconnect: () => wiring.onDisconnect(card),
        onProblemAction: (action) => wiring.onProblemAction(card, action),
        onTurn: wiring.onTurn,
        onFavorite: wiring.onFavorite,
        onRename: wiring.onRename,
        onForget: wiring.onForget,
      }}
    />
  );
}

export function DevicesPage() {
  const say = useSay();
  const wiring = useDevices();
  const { view } = wiring;
  const stopped = view !== null && !view.searching;
  const header = (
    <>
      <Button variant="text" glyph="sync" label={say(words("desktop.devices.searchAgain"))} disabled={stopped} onPress={wiring.onSearchAgain} />
      {view && <Button id="arrange-displays" variant="outlined" label={say(view.arrangeDisplays)} onPress={wiring.onArrangeDisplays} />}
      <Button id="pair-new-device" variant="filled" label={say(words("desktop.devices.pairNewDevice"))} disabled={stopped} onPress={wiring.onPairNewDevice} />
    </>
  );
  return (
    <Page title={say(words("desktop.devices.title"))} subtitle={say(words("desktop.devices.subtitle"))} actions={header}>
      {view === null ? (
        <div className="flex justify-center py-16">
          <LoadingIndicator name={say(words("desktop.devices.starting"))} />
        </div>
      ) : (
        <>
          {view.engine && (
            <Banner
              severity={view.engine.severity}
              title={say(view.engine.title)}
              message={say(view.engine.message)}
              detail={view.engine.detail}
              action={problemAction(view.engine.action, say, () => view.engine && wiring.onEngineAction(view.engine.action), wiring.jobs, null)}
            />
          )}
          {view.network && <NetworkBanner warning={view.network} onOpenSettings={wiring.onOpenNetworkSettings} />}
          <UpdateBanner />
          {view.session && <Card_ card={view.session} wiring={wiring} />}
          {view.others.map((card) => (
            <Card_ key={card.index} card={card} wiring={wiring} />
          ))}
          {view.empty ? (
            <EmptyState wifiOnly={wiring.wifiOnly} searching={view.searching} getApp={wiring.getApp} onGetApp={wiring.onGetApp} />
          ) : (
            <>
              {(view.nearby.length > 0 || view.searching) && (
                <Section title={say(words("desktop.devices.nearby.title"))}>
                  {view.nearby.length === 0 ? (
                    <div className="flex items-center gap-3 px-1 py-2">
                      <LoadingIndicator kind="small" name={say(words("desktop.devices.nearby.lookingForMore"))} />
                      <Text tone="onSurfaceVariant">{say(words("desktop.devices.nearby.lookingForMore"))}</Text>
                    </div>
                  ) : (
                    <NearbyList rows={view.nearby} wiring={wiring} />
                  )}
                </Section>
              )}
              {view.pairedAway.length > 0 && (
                <Section title={say(words("desktop.devices.pairedAway.title"))}>
                  <RowList label={say(words("desktop.devices.pairedAway.title"))}>
                    {view.pairedAway.map((row, i) => (
                      <PairedRow
                        key={row.paired.id}
                        row={row}
                        index={i}
                        count={view.pairedAway.length}
                        onFavorite={() => wiring.onFavorite(row.paired.id, !row.paired.favorite)}
                        onRename={() => wiring.onRename(row.paired.id)}
                        onConnectionDetails={() => wiring.onConnectionDetails(row.paired.id)}
                      />
                    ))}
                  </RowList>
                </Section>
              )}
            </>
          )}
        </>
      )}
    </Page>
  );
}

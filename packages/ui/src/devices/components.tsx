// Drawing the devices page.
import { useState, type FocusEvent, type ReactNode } from "react";
import { Button, type ButtonProps } from "../kit/button";
import { Card } from "../kit/card";
import { Icon } from "../kit/icon";
import { LoadingIndicator, StatusChip } from "../kit/status";
import { Tappable } from "../kit/tappable";
import { cx, Heading, Text } from "../kit/text";
import { useSay, type Say } from "../stores/use-say";
import { words, type Words } from "../texts/words";
import { REPAIR_RUNNING } from "../actions";
import type { PairedView } from "../bridge/schemas";
import { actionLabelKey, CABLE_DATA_HINT, linkWords, sessionProgress, type GetAppOffer, type ProblemAction } from "../session/words";
import { Banner, BusyButton, RowList } from "../kit/page-parts";
import { useTryingFor, type DevicesWiring } from "./use-devices";
import type { NearbyRow, NetworkWarning, PairedAwayRow, RowButton, SessionCard as Card_ } from "./view";

export const STAR = "\u2605";
export const EMPTY_STAR = "\u2606";

export type RowPosition = "only" | "first" | "middle" | "last";

export function rowPosition(index: number, count: number): RowPosition {
  if (count <= 1) return "only";
  if (index === 0) return "first";
  return index === count - 1 ? "last" : "middle";
}

const CORNERS: Record<RowPosition, string> = {
  only: "rounded-list",
  first: "rounded-t-list rounded-b-list-inner",
  middle: "rounded-list-inner",
  last: "rounded-t-list-inner rounded-b-list",
};

export interface DeviceRowProps {
  phone: boolean;
  name: string;
  detail: string;
  favoriteLabel?: string;
  index: number;
  count: number;
  actions?: ReactNode;
  details?: ReactNode;
  onHoverChange?: (hovered: boolean) => void;
  onFocusWithinChange?: (focused: boolean) => void;
}

export function DeviceRow({ phone, name, detail, favoriteLabel, index, count, actions, details, onHoverChange, onFocusWithinChange }: DeviceRowProps) {
  const label = [name, favoriteLabel, detail].filter((p) => p).join(", ");
  const onBlur = (e: FocusEvent<HTMLDivElement>) => {
    if (!e.currentTarget.contains(e.relatedTarget as Node | null)) onFocusWithinChange?.(false);
  };
  return (
    <div
      role="listitem"
      aria-label={label}
      className={cx("flex flex-col gap-2 px-4 py-3", index % 2 === 0 ? "bg-surface-container-lowest" : "bg-surface-container-low", CORNERS[rowPosition(index, count)])}
      onPointerEnter={() => onHoverChange?.(true)}
      onPointerLeave={() => onHoverChange?.(false)}
      onFocus={() => onFocusWithinChange?.(true)}
      onBlur={onBlur}
    >
      <div className="flex flex-wrap items-center gap-4">
        <span className="flex h-12 w-12 shrink-0 items-center justify-center rounded-leading bg-secondary-container">
          <Icon name={phone ? "smartphone" : "tablet_android"} size={24} tone="onSecondaryContainer" />
        </span>
        <div className="flex min-w-[180px] flex-1 flex-col">
          <div className="flex items-center gap-1">
            {favoriteLabel && (
              <span role="img" aria-label={favoriteLabel} className="text-title-medium text-primary">
                {STAR}
              </span>
            )}
            <Text variant="titleMedium">{name}</Text>
          </div>
          <Text variant="bodyMedium" tone="onSurfaceVariant">
            {detail}
          </Text>
        </div>
        {actions && <div className="flex flex-wrap items-center justify-end gap-2">{actions}</div>}
      </div>
      {details}
    </div>
  );
}

// ---- buttons

export interface ToggleButtonProps {
  label: string;
  accessibilityLabel: string;
  on: boolean;
  kind: "pressed" | "expanded";
  onPress: () => void;
}

export function ToggleButton({ label, accessibilityLabel, on, kind, onPress }: ToggleButtonProps) {
  const large = [...label].length === 1;
  return (
    <Tappable
      aria-label={accessibilityLabel}
      aria-pressed={kind === "pressed" ? on : undefined}
      aria-expanded={kind === "expanded" ? on : undefined}
      layer={false}
      onPress={onPress}
      className="flex min-h-[48px] min-w-[48px] items-center justify-center rounded-full"
    >
      {(press) => (
        <span
          aria-hidden="true"
          className={cx(
            "flex min-h-[40px] min-w-[40px] items-center justify-center rounded-full px-2",
            press.pressed ? "bg-primary/10" : press.hovered && "bg-primary/5",
          )}
        >
          <Text variant={large ? "titleLarge" : "labelLarge"} tone="primary">
            {label}
          </Text>
        </span>
      )}
    </Tappable>
  );
}

export function FavoriteToggle({ device, favorite, onPress }: { device: string; favorite: boolean; onPress: () => void }) {
  const say = useSay();
  return (
    <ToggleButton
      label={favorite ? STAR : EMPTY_STAR}
      accessibilityLabel={say(words("desktop.paired.favoriteName", { device }))}
      on={favorite}
      kind="pressed"
      onPress={onPress}
    />
  );
}

export function RenameButton({ device, onPress }: { device: string; onPress: () => void }) {
  const say = useSay();
  return <Button variant="text" label={say(words("desktop.paired.rename"))} accessibleName={say(words("desktop.paired.renameName", { device }))} onPress={onPress} />;
}

export function ForgetButton({ device, onPress, critical }: { device: string; onPress: () => void; critical?: boolean }) {
  const say = useSay();
  return (
    <Button
      variant="text"
      tone={critical ? "critical" : "default"}
      label={say(words("shared.problem.forget.label"))}
      accessibleName={say(words("desktop.paired.forgetName", { device }))}
      onPress={onPress}
    />
  );
}

// ---- banners

/** The banner's button for a problem action; nothing for none. */
export function problemAction(
  action: ProblemAction,
  say: Say,
  onPress: () => void,
  jobs: { repairRunning: boolean; cableRunning: unknown },
  busyLabel: Words | null,
): ReactNode {
  if (action === "none") return null;
  const helper = jobs.repairRunning || jobs.cableRunning !== null;
  const busy = action === "repair" && jobs.repairRunning ? REPAIR_RUNNING : action === "useCable" ? busyLabel : null;
  return (
    <BusyButton
      label={say(words(actionLabelKey(action)))}
      variant={action === "repair" || action === "useCable" ? "filled" : "outlined"}
      glyph={action === "useCable" ? "usb" : undefined}
      disabled={helper}
      busyLabel={busy ? say(busy) : null}
      onPress={onPress}
    />
  );
}

export function NetworkBanner({ warning, onOpenSettings }: { warning: NetworkWarning; onOpenSettings: () => void }) {
  const say = useSay();
  return (
    <Banner
      severity="warning"
      title={say(warning.title)}
      message={say(warning.message)}
      action={<Button variant="outlined" label={say(words("desktop.problem.openNetworkSettings.label"))} onPress={onOpenSettings} />}
    />
  );
}

// ---- rows

const ROW_LOOK: Record<RowButton["action"], ButtonProps["variant"]> = {
  connect: "tonal",
  useCable: "filled",
  repair: "filled",
  allowOnDevice: "text",
};

export function RowAction({ row, button, wiring }: { row: NearbyRow; button: RowButton; wiring: DevicesWiring }) {
  const say = useSay();
  const { jobs } = wiring;
  const helperJob = button.action === "repair" || button.action === "useCable";
  let busy: Words | null = null;
  if (button.action === "repair" && jobs.repairRunning) busy = REPAIR_RUNNING;
  if (button.action === "useCable" && jobs.cableRunning?.id === button.id) busy = words("desktop.cable.setup.running", { device: row.name });
  return (
    <BusyButton
      id={button.nativeID ?? undefined}
      label={say(button.label)}
      accessibleName={say(button.name)}
      variant={ROW_LOOK[button.action]}
      glyph={button.action === "connect" || button.action === "useCable" ? (button.link === "wifi" ? "wifi" : "usb") : undefined}
      disabled={helperJob && wiring.helperRunning}
      busyLabel={busy ? say(busy) : null}
      onPress={() => wiring.onRowButton(row, button)}
    />
  );
}

export function rowActions(row: NearbyRow, wiring: DevicesWiring): ReactNode {
  return row.buttons.map((b) => <RowAction key={b.id + b.action} row={row} button={b} wiring={wiring} />);
}

/** The "Nearby" list: one row per nearby device with its buttons and notes, on the devices page and in the introduction. */
export function NearbyList({ rows, wiring }: { rows: readonly NearbyRow[]; wiring: DevicesWiring }) {
  const say = useSay();
  return (
    <RowList label={say(words("desktop.devices.nearby.title"))}>
      {rows.map((row, i) => (
        <DeviceRow
          key={row.id}
          phone={row.isPhone}
          name={say(row.name)}
          detail={say.joined(row.details)}
          favoriteLabel={row.favorite ? say(words("desktop.devices.row.favorite")) : undefined}
          index={i}
          count={rows.length}
          actions={rowActions(row, wiring)}
          details={<RowNotes row={row} wiring={wiring} />}
        />
      ))}
    </RowList>
  );
}

/** A small quiet note behind an icon. */
function IconNote({ glyph, align, text }: { glyph: string; align: "items-start" | "items-center"; text: string }) {
  return (
    <div className={cx("flex", align, "gap-2")}>
      <Icon name={glyph} size={20} tone="onSurfaceVariant" />
      <Text variant="bodySmall" tone="onSurfaceVariant">
        {text}
      </Text>
    </div>
  );
}

export type NotesWiring = Pick<DevicesWiring, "jobs" | "helperRunning" | "onGiveFileTransferBack">;

/** A nearby row's notes: the driver being installed, the cable set-up note and giving file transfer back. */
export function RowNotes({ row, wiring, indent = "pl-16" }: { row: NearbyRow; wiring: NotesWiring; indent?: string }) {
  const say = useSay();
  if (!row.progress && !row.note && !row.fileTransfer) return null;
  const transfer = row.fileTransfer;
  const giving = transfer && wiring.jobs.cableRunning?.id === transfer.id ? words("desktop.cable.giveBack.running", { device: row.name }) : null;
  return (
    <div className={cx("flex flex-col gap-2", indent)}>
      {row.progress && (
        <div role="status" aria-live="polite" className="flex items-center gap-2">
          <LoadingIndicator kind="small" name={say(row.progress)} />
          <Text tone="onSurfaceVariant">{say(row.progress)}</Text>
        </div>
      )}
      {row.note && <IconNote glyph="info" align="items-start" text={say(row.note)} />}
      {transfer && (
        <div className="flex flex-wrap items-center gap-2">
          <Text variant="bodySmall" tone="onSurfaceVariant" className="min-w-[200px] flex-1">
            {say(transfer.note)}
          </Text>
          <BusyButton
            variant="text"
            label={say(transfer.label)}
            accessibleName={say(transfer.name)}
            disabled={wiring.helperRunning}
            busyLabel={giving ? say(giving) : null}
            onPress={() => wiring.onGiveFileTransferBack(row)}
          />
        </div>
      )}
    </div>
  );
}

export function PairedDetails({ paired, device, onConnectionDetails }: { paired: PairedView; device: string; onConnectionDetails: () => void }) {
  const say = useSay();
  const lines: Words[] = [];
  if (paired.model) lines.push(words("desktop.paired.details.model", { model: paired.model }));
  if (paired.panelWidth !== null && paired.panelHeight !== null) {
    lines.push(words("desktop.paired.details.screen", { width: paired.panelWidth, height: paired.panelHeight }));
  }
  lines.push(
    paired.lastConnectedUnix !== null
      ? words("desktop.paired.details.lastConnected", { when: say.date(paired.lastConnectedUnix) })
      : words("desktop.paired.details.neverConnected"),
  );
  if (paired.lastLink) lines.push(words("desktop.paired.details.link", { link: linkWords(paired.lastLink) }));
  return (
    <div aria-live="polite" className="flex flex-wrap items-end justify-between gap-2 pl-16">
      <div className="flex flex-col">
        {lines.map((l, i) => (
          <Text key={i} variant="bodySmall" tone="onSurfaceVariant">
            {say(l)}
          </Text>
        ))}
      </div>
      <Button
        variant="text"
        glyph="info"
        label={say(words("desktop.paired.connectionDetails"))}
        accessibleName={say(words("desktop.paired.connectionDetailsName", { device }))}
        onPress={onConnectionDetails}
      />
    </div>
  );
}

export interface PairedRowProps {
  row: PairedAwayRow;
  index: number;
  count: number;
  onFavorite: () => void;
  onRename: () => void;
  onConnectionDetails: () => void;
}

export function PairedRow({ row, index, count, onFavorite, onRename, onConnectionDetails }: PairedRowProps) {
  const say = useSay();
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const [toggled, setToggled] = useState(false);
  const open = hovered || focused || toggled;
  const name = say(row.name);
  const p = row.paired;
  const when =
    p.lastConnectedUnix !== null
      ? words("desktop.devices.row.lastConnected", { when: say.date(p.lastConnectedUnix) })
      : words("desktop.devices.row.neverConnected");
  return (
    <DeviceRow
      phone={row.isPhone}
      name={name}
      detail={say.joined([words("desktop.devices.row.paired"), when])}
      favoriteLabel={p.favorite ? say(words("desktop.devices.row.favorite")) : undefined}
      index={index}
      count={count}
      onHoverChange={setHovered}
      onFocusWithinChange={setFocused}
      actions={
        <>
          <FavoriteToggle device={name} favorite={p.favorite} onPress={onFavorite} />
          <RenameButton device={name} onPress={onRename} />
          <ToggleButton
            label={say(words("desktop.paired.showDetails"))}
            accessibilityLabel={say(words("desktop.paired.detailsName", { device: name }))}
            on={open}
            kind="expanded"
            onPress={() => setToggled((t) => !t)}
          />
        </>
      }
      details={open ? <PairedDetails paired={p} device={name} onConnectionDetails={onConnectionDetails} /> : undefined}
    />
  );
}

// ---- session cards

export interface SessionCardActions {
  onDisconnect: () => void;
  onProblemAction: (action: ProblemAction) => void;
  onTurn: (pairedId: string, to: "landscape" | "portrait") => void;
  onFavorite: (pairedId: string, favorite: boolean) => void;
  onRename: (pairedId: string) => void;
  onForget: (pairedId: string) => void;
}

export interface SessionCardProps {
  card: Card_;
  jobs: DevicesWiring["jobs"];
  cableBusy: Words | null;
  actions: SessionCardActions;
}

export function SessionCard({ card, jobs, cableBusy, actions }: SessionCardProps) {
  const say = useSay();
  const elapsed = useTryingFor(card);
  const { trying, stopTrying } = sessionProgress(card, elapsed);
  const name = say(card.device);
  const figures: string[] = [];
  if (card.live) {
    figures.push(say(words("desktop.session.live", { fps: card.live.framesPerSecond, mbps: card.live.megabitsPerSecond })));
    if (card.live.hostLatencyMs !== null) figures.push(say(words("desktop.session.latency", { ms: card.live.hostLatencyMs })));
  }
  const main = card.index === 0;
  const banner = card.problem;
  return (
    <Card surface="lowest" className="flex flex-col gap-4 border border-solid border-outline-variant p-5" aria-label={name} role="group">
      <div className="flex flex-wrap items-center gap-4">
        <span className="flex h-12 w-12 shrink-0 items-center justify-center rounded-full bg-primary-container">
          <Icon name={card.isPhone ? "smartphone" : "tablet_android"} size={24} tone="onPrimaryContainer" />
        </span>
        <div className="flex min-w-[200px] flex-1 flex-col gap-1">
          <Heading level={2} variant="titleLarge">
            {name}
          </Heading>
          {card.stream && (
            <Text tone="onSurfaceVariant">
              {say(
                words("desktop.session.stream", {
                  width: String(card.stream.width),
                  height: String(card.stream.height),
                  rate: say.number(Math.round(card.stream.frameRate)),
                  codec: card.stream.codec,
                }),
              )}
            </Text>
          )}
          {figures.length > 0 && <Text tone="onSurfaceVariant">{figures.join(" · ")}</Text>}
          {trying && <Text tone="onSurfaceVariant">{say(trying)}</Text>}
        </div>
        {card.status && <StatusChip glyph={card.stream ? "check_circle" : "sync"} tone={card.stream ? "success" : "info"} label={say(card.status)} />}
      </div>
      {card.arrangeHint && <IconNote glyph="desktop_windows" align="items-center" text={say(card.arrangeHint)} />}
      {banner && (
        <Banner
          severity={banner.severity}
          title={say(banner.title)}
          message={say(banner.message)}
          hint={banner.hint ? say(banner.hint) : null}
          action={problemAction(banner.action, say, () => actions.onProblemAction(banner.action), jobs, cableBusy)}
        />
      )}
      {(card.canDisconnect || card.paired || card.turn) && (
        <div className="flex flex-wrap items-center gap-2">
          {card.canDisconnect && (
            <Button
              id={main ? "session-disconnect" : `session-disconnect-${card.index}`}
              glyph="link_off"
              variant={stopTrying ? "filled" : "outlined"}
              label={say(words(stopTrying ? "desktop.session.stopTrying" : "desktop.session.disconnect"))}
              accessibleName={say(words(stopTrying ? "desktop.session.stopTryingName" : "desktop.session.disconnectName", { device: name }))}
              onPress={actions.onDisconnect}
            />
          )}
          {card.turn && (
            <Button
              id="session-turn"
              glyph="screen_rotation"
              variant="outlined"
              label={say(words(card.turn.to === "portrait" ? "desktop.session.turnPortrait" : "desktop.session.turnLandscape"))}
              accessibleName={say(
                words(card.turn.to === "portrait" ? "desktop.session.turnPortraitName" : "desktop.session.turnLandscapeName", { device: name }),
              )}
              onPress={() => card.turn && actions.onTurn(card.turn.pairedId, card.turn.to)}
            />
          )}
          {card.paired && (
            <>
              <span className="flex-1" />
              <FavoriteToggle device={name} favorite={card.paired.favorite} onPress={() => card.paired && actions.onFavorite(card.paired.id, !card.paired.favorite)} />
              <RenameButton device={name} onPress={() => card.paired && actions.onRename(card.paired.id)} />
              <ForgetButton device={name} onPress={() => card.paired && actions.onForget(card.paired.id)} />
            </>
          )}
        </div>
      )}
    </Card>
  );
}

// ---- empty state

export function EmptyState({ wifiOnly, searching, getApp, onGetApp }: { wifiOnly: boolean; searching: boolean; getApp: GetAppOffer; onGetApp: () => void }) {
  const say = useSay();
  const getAppWords = say(words("desktop.devices.empty.getApp"));
  return (
    <Card surface="lowest" className="flex flex-col gap-5 border border-solid border-outline-variant p-6">
      <div className="flex items-center gap-3">
        {searching ? (
          <LoadingIndicator kind="small" name={say(words("desktop.devices.empty.searching"))} />
        ) : (
          <Icon name="tablet_android" size={24} tone="primary" />
        )}
        <Heading level={2} variant="titleLarge">
          {say(words("desktop.devices.empty.title"))}
        </Heading>
      </div>
      <Text tone="onSurfaceVariant">{say(words(wifiOnly ? "desktop.devices.empty.bodyWifiOnly" : "desktop.devices.empty.body"))}</Text>
      <div className="flex flex-wrap gap-3">
        <Tile glyph="wifi" title={say(words("desktop.devices.empty.wifiTitle"))} body={say(words("desktop.devices.empty.wifiBody"))} />
        {!wifiOnly && (
          <Tile
            glyph="usb"
            title={say(words("desktop.devices.empty.usbTitle"))}
            body={say(words("desktop.devices.empty.usbBody"))}
            hint={say(CABLE_DATA_HINT.short)}
          />
        )}
      </div>
      {getApp.kind === "open" ? (
        <div>
          <Button variant="text" glyph="open_in_new" label={getAppWords} onPress={onGetApp} />
        </div>
      ) : (
        <div className="flex items-start gap-3">
          <Icon name="download" size={24} tone="primary" />
          <div className="flex min-w-0 flex-1 flex-col gap-1">
            <Text variant="titleSmall">{getAppWords}</Text>
            <Text tone="onSurfaceVariant">{say(getApp.instruction)}</Text>
            <Text variant="titleMedium" tone="primary" breakAnywhere className="select-text">
              {getApp.shown}
            </Text>
          </div>
        </div>
      )}
    </Card>
  );
}

function Tile({ glyph, title, body, hint }: { glyph: string; title: string; body: string; hint?: string }) {
  return (
    <div className="flex min-w-[240px] flex-1 items-start gap-3 rounded-list bg-surface-container-low p-4">
      <Icon name={glyph} size={24} tone="primary" />
      <div className="flex flex-col gap-1">
        <Text variant="titleSmall">{title}</Text>
        <Text variant="bodySmall" tone="onSurfaceVariant">
          {body}
        </Text>
        {hint && (
          <Text variant="bodySmall" tone="onSurfaceVariant">
            {hint}
          </Text>
        )}
      </div>
    </div>
  );
}

// Each dialog of the desktop window: its texts, its controls and what they send.
import { useEffect, useState } from "react";
import type { AppState, OrientationPrompt, Orientation, Pairing, PairedView } from "../bridge/schemas";
import { getBridge } from "../bridge";
import { Button } from "../kit/button";
import { Card } from "../kit/card";
import { PopIn, Sparkles } from "../kit/motion";
import { CELEBRATION_PICTURE, Picture } from "../kit/pictures";
import { LoadingIndicator } from "../kit/status";
import { Text } from "../kit/text";
import { TextField } from "../kit/text-field";
import { useTheme } from "../kit/theme";
import { deviceActions, dialogActions, NICKNAME_MAX, nicknameCheck, viewActions } from "../actions";
import { FIRST_ORIENTATION_CHOICE } from "../stores/view";
import { orientationDevice, pairingWords } from "../stores/dialogs";
import { useSay } from "../stores/use-say";
import { deviceName, words, type Words } from "../texts/words";
import { linkWords } from "../session/words";
import type { Replacement } from "../devices/view";
import { CheckBox, ChoiceGroup } from "./controls";
import { DialogFrame } from "./frame";

export function documentPaneHeight(windowHeight: number): number {
  return Math.max(160, windowHeight - 240);
}

export function PairingDialog({ pairing, state }: { pairing: Pairing; state: AppState }) {
  const say = useSay();
  const w = pairingWords(pairing, state);
  const cancel = () => dialogActions.cancelPairing(pairing.code);
  return (
    <DialogFrame
      title={say(w.title)}
      onEscape={cancel}
      initialFocusId="pairing-cancel"
      actions={<Button id="pairing-cancel" variant="text" label={say(words("desktop.pairing.cancel"))} onPress={cancel} />}
    >
      <Text tone="onSurfaceVariant">{say(w.body)}</Text>
      <Card surface="lowest" className="flex justify-center px-6 py-5">
        <span
          role="img"
          aria-label={say(w.codeName)}
          className="select-text text-code text-on-surface [font-variant-numeric:tabular-nums] [letter-spacing:6px]"
        >
          {w.code}
        </span>
      </Card>
      <Text variant="bodySmall" tone="onSurfaceVariant">
        {say(words("desktop.pairing.footer"))}
      </Text>
    </DialogFrame>
  );
}

export function OrientationDialog({ prompt, state }: { prompt: OrientationPrompt; state: AppState }) {
  const say = useSay();
  const [orientation, setOrientation] = useState<Orientation>(FIRST_ORIENTATION_CHOICE.orientation);
  const [remember, setRemember] = useState(FIRST_ORIENTATION_CHOICE.remember);
  const [refused, setRefused] = useState(false);
  const body = say(words("desktop.orientation.body"));
  const later = () => dialogActions.decideLater(prompt.id);
  const done = async () => {
    setRefused(false);
    const ok = await dialogActions.chooseOrientation(prompt.id, orientation, remember);
    if (!ok) setRefused(true);
  };
  return (
    <DialogFrame
      title={say(words("desktop.orientation.title", { device: orientationDevice(prompt, state) }))}
      onEscape={later}
      initialFocusId="orientation-landscape"
      actions={
        <>
          <Button id="orientation-later" variant="text" label={say(words("desktop.orientation.later"))} onPress={later} />
          <Button id="orientation-done" variant="filled" label={say(words("desktop.orientation.done"))} onPress={() => void done()} />
        </>
      }
    >
      <Text tone="onSurfaceVariant">{body}</Text>
      <ChoiceGroup<Orientation>
        label={body}
        value={orientation}
        onChange={setOrientation}
        choices={[
          { value: "landscape", label: say(words("desktop.orientation.landscape")), nativeID: "orientation-landscape" },
          { value: "portrait", label: say(words("desktop.orientation.portrait")), nativeID: "orientation-portrait" },
        ]}
      />
      <CheckBox label={say(words("desktop.orientation.remember"))} checked={remember} onChange={setRemember} />
      <Text variant="bodySmall" tone="onSurfaceVariant">
        {say(words("desktop.orientation.footer"))}
      </Text>
      {refused && (
        <Text role="alert" tone="error">
          {say(words("desktop.orientation.refused"))}
        </Text>
      )}
    </DialogFrame>
  );
}

const RENAME_FIELD = "rename-field";

export function RenameDialog({ paired }: { paired: PairedView }) {
  const say = useSay();
  const [value, setValue] = useState(paired.nickname ?? "");
  const [refused, setRefused] = useState(false);
  const check = nicknameCheck(value);
  const max = { max: NICKNAME_MAX };
  let error: Words | null = null;
  if (!check.ok) error = words(check.problem === "tooLong" ? "desktop.rename.tooLong" : "desktop.rename.controlCharacter", max);
  else if (refused) error = words("desktop.rename.refused");
  const save = async () => {
    if (!check.ok) return;
    const ok = await deviceActions.rename(paired.id, value);
    if (!ok) setRefused(true);
  };
  return (
    <DialogFrame
      title={say(words("desktop.rename.title", { device: deviceName(paired.displayName) }))}
      onEscape={viewActions.closeDialog}
      initialFocusId={RENAME_FIELD}
      actions={
        <>
          <Button variant="text" label={say(words("desktop.dialog.cancel"))} onPress={viewActions.closeDialog} />
          <Button id="rename-save" variant="filled" label={say(words("desktop.rename.save"))} disabled={!check.ok} onPress={() => void save()} />
        </>
      }
    >
      <TextField
        id={RENAME_FIELD}
        label={say(words("desktop.rename.label"))}
        value={value}
        onChange={(next) => {
          setValue(next);
          setRefused(false);
        }}
        hint={say(words("desktop.rename.hint", max))}
        error={error ? say(error) : null}
        onSubmit={() => void save()}
      />
    </DialogFrame>
  );
}

export function ForgetDialog({ paired }: { paired: PairedView }) {
  const say = useSay();
  const device = deviceName(paired.displayName);
  return (
    <DialogFrame
      title={say(words("desktop.forget.title", { device }))}
      onEscape={viewActions.closeDialog}
      actions={
        <>
          <Button variant="text" label={say(words("desktop.dialog.cancel"))} onPress={viewActions.closeDialog} />
          <Button id="forget-confirm" variant="danger" label={say(words("shared.problem.forget.label"))} onPress={() => deviceActions.forget(paired.id)} />
        </>
      }
    >
      <Text tone="onSurfaceVariant">{say(words("desktop.forget.body", { device }))}</Text>
    </DialogFrame>
  );
}

export function DetailsDialog({ paired }: { paired: PairedView }) {
  const say = useSay();
  const unknown = words("desktop.details.unknown");
  const lines: [string, string][] = [
    ["desktop.details.pairedName", paired.name ? paired.name : say(words("desktop.device.unnamed"))],
    ["desktop.details.model", paired.model ? paired.model : say(unknown)],
    ["desktop.details.pairedOn", say.date(paired.pairedAtUnix)],
    ["desktop.details.lastLink", say(paired.lastLink ? linkWords(paired.lastLink) : unknown)],
    ["desktop.details.fingerprint", paired.fingerprint],
  ];
  return (
    <DialogFrame
      title={say(words("desktop.details.title", { device: deviceName(paired.displayName) }))}
      onEscape={viewActions.closeDialog}
      actions={<Button variant="filled" label={say(words("desktop.dialog.close"))} onPress={viewActions.closeDialog} />}
    >
      <dl className="m-0 flex flex-col gap-2">
        {lines.map(([label, value]) => (
          <div key={label} className="flex gap-2">
            <dt className="w-[180px] shrink-0">
              <Text tone="onSurfaceVariant">{say(words(label))}</Text>
            </dt>
            <dd className="m-0 min-w-0 flex-1">
              <Text breakAnywhere className="select-text">
                {value}
              </Text>
            </dd>
          </div>
        ))}
      </dl>
    </DialogFrame>
  );
}

export function ReplaceDialog({ connectId, replacement }: { connectId: string; replacement: Replacement }) {
  const say = useSay();
  const params = { current: replacement.current, device: replacement.device };
  const replace = () => {
    viewActions.closeDialog();
    void deviceActions.connect(connectId);
  };
  return (
    <DialogFrame
      title={say(words("desktop.replace.title", params))}
      onEscape={viewActions.closeDialog}
      actions={
        <>
          <Button variant="text" label={say(words("desktop.dialog.cancel"))} onPress={viewActions.closeDialog} />
          <Button id="replace-confirm" variant="filled" label={say(words("desktop.replace.confirm"))} onPress={replace} />
        </>
      }
    >
      <Text tone="onSurfaceVariant">{say(words("desktop.replace.body", params))}</Text>
      {replacement.others && <Text tone="onSurfaceVariant">{say(words("desktop.replace.keepOther", params))}</Text>}
    </DialogFrame>
  );
}

function useReducedMotion(): boolean {
  const query = "(prefers-reduced-motion: reduce)";
  const [reduced, setReduced] = useState(() => typeof matchMedia === "function" && matchMedia(query).matches);
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const list = matchMedia(query);
    const change = () => setReduced(list.matches);
    list.addEventListener("change", change);
    return () => list.removeEventListener("change", change);
  }, []);
  return reduced;
}

const CELEBRATION_WIDTH = 240;
const SPARKLE_RADIUS = 132;

export function ConnectedDialog({ device }: { device: string }) {
  const say = useSay();
  const theme = useTheme();
  const animated = !useReducedMotion();
  return (
    <DialogFrame
      title={say(words("desktop.celebration.connected.title", { device: deviceName(device) }))}
      onEscape={viewActions.closeDialog}
      initialFocusId="connected-ok"
      actions={<Button id="connected-ok" variant="filled" label={say(words("desktop.celebration.connected.action"))} onPress={viewActions.closeDialog} />}
    >
      <div className="relative flex items-center justify-center" style={{ height: SPARKLE_RADIUS * 2 + 24 }}>
        <Sparkles animated={animated} radius={SPARKLE_RADIUS} colour={theme.palette.primary} />
        <PopIn animated={animated}>
          <Picture name={CELEBRATION_PICTURE} width={CELEBRATION_WIDTH} />
        </PopIn>
      </div>
      <Text align="center">{say(words("desktop.celebration.connected.body"))}</Text>
    </DialogFrame>
  );
}

export function DocumentDialog({ name }: { name: string }) {
  const say = useSay();
  const [document, setDocument] = useState<string | null | undefined>(undefined);
  const [height, setHeight] = useState(() => documentPaneHeight(window.innerHeight));
  const title = say(words(name === "licence" ? "desktop.settings.about.licence" : "desktop.settings.about.notices"));
  useEffect(() => {
    let open = true;
    getBridge()
      .readDocument(name)
      .then(
        (text) => open && setDocument(text),
        () => open && setDocument(null),
      );
    return () => {
      open = false;
    };
  }, [name]);
  useEffect(() => {
    const resize = () => setHeight(documentPaneHeight(window.innerHeight));
    window.addEventListener("resize", resize);
    return () => window.removeEventListener("resize", resize);
  }, []);
  const shown = typeof document === "string" && document.trim() !== "";
  return (
    <DialogFrame
      title={title}
      onEscape={viewActions.closeDialog}
      initialFocusId={shown ? "document-text" : undefined}
      actions={<Button variant="filled" label={say(words("desktop.dialog.close"))} onPress={viewActions.closeDialog} />}
    >
      {document === undefined ? (
        <LoadingIndicator kind="small" name={say(words("desktop.document.loading"))} />
      ) : shown ? (
        <div
          id="document-text"
          tabIndex={0}
          aria-label={title}
          className="select-text overflow-y-auto whitespace-pre-wrap rounded-8 bg-surface-container-lowest p-3 text-body-small text-on-surface"
          style={{ height, fontFamily: "Consolas, ui-monospace, monospace" }}
        >
          {document}
        </div>
      ) : (
        <Text tone="error">{say(words("desktop.document.missing"))}</Text>
      )}
    </DialogFrame>
  );
}

export function MessageDialog({ title, body }: { title: Words; body: Words }) {
  const say = useSay();
  return (
    <DialogFrame
      title={say(title)}
      onEscape={viewActions.closeDialog}
      actions={<Button variant="filled" label={say(words("desktop.dialog.close"))} onPress={viewActions.closeDialog} />}
    >
      <Text tone="onSurfaceVariant">{say(body)}</Text>
    </DialogFrame>
  );
}

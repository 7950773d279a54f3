// The two hooks that keep the stores and the shell in step.
import { useEffect, useRef } from "react";
import { getBridge, type AppState, type NotificationView } from "../bridge";
import { introActions } from "./index";
import { log } from "./log";
import { onEngineState, showsAtStart, stepLogName } from "../stores/intro";
import { createDesktopI18n, lookupIn } from "../texts/i18n";
import { activeLocale, systemLanguageTag } from "../texts/locale";
import { say, type LookupIn, type Speaker } from "../texts/say";
import { useSay } from "../stores/use-say";
import { useEngineStore, selectWifiOnly } from "../stores/engine";
import { useViewStore } from "../stores/view";
import { dialogIdentity, engineDialog, updateMemory } from "../stores/dialogs";
import { notificationWords } from "../stores/notifications";
import { clampTooltip, trayWords } from "../stores/tray";
import type { TrayWordsRecord } from "../bridge/bridge";

/** The device name for the "connected" dialog: the first stream ever to a newly paired device. */
export function firstStreamOf(previous: AppState | null, state: AppState, first: boolean, becameStreaming: boolean): string | null {
  if (!becameStreaming || first) return null;
  const pairedId = state.session.pairedId;
  if (!pairedId) return null;
  const before = previous?.paired.find((p) => p.id === pairedId);
  if (before && before.lastConnectedUnix !== null) return null;
  return state.session.displayName || state.session.device || "";
}

export function applyState(state: AppState): void {
  const engine = useEngineStore.getState();
  const previous = engine.state;
  const first = engine.received === 0;
  const wasStreaming = previous?.session.state === "streaming";
  useEngineStore.setState({ state, received: engine.received + 1 });
  const view = useViewStore.getState();
  const memory = updateMemory(view.memory, state);
  if (memory !== view.memory) useViewStore.setState({ memory });
  const becameStreaming = state.session.state === "streaming" && !wasStreaming;
  const answer = onEngineState(useViewStore.getState().intro, state, first, becameStreaming);
  if (answer.event === "finished") introActions.finish("not needed");
  if (answer.event === "connected") {
    useViewStore.setState({ intro: answer.intro, linkCopied: false });
    log(`screen ${stepLogName(answer.intro.step)}`);
    return;
  }
  const device = firstStreamOf(previous, state, first, becameStreaming);
  if (device !== null && useViewStore.getState().dialog === null) {
    useViewStore.setState({ dialog: { kind: "connected", device } });
    log("screen connected-dialog");
  }
}

export function afterFirstPaint(run: () => void, page: Document | undefined = globalThis.document): void {
  if (!page || page.visibilityState === "hidden" || typeof requestAnimationFrame !== "function") {
    setTimeout(run, 0);
    return;
  }
  requestAnimationFrame(() => run());
}

export function useEngineSync(): void {
  useEffect(() => {
    const bridge = getBridge();
    let mounted = true;
    let accountEvent = false;
    let updateEvent = false;
    const unsubscribes: (() => void)[] = [];
    const keep = (p: Promise<() => void>) =>
      void p.then((unsubscribe) => (mounted ? unsubscribes.push(unsubscribe) : unsubscribe())).catch(() => {});

    const loadAccount = () =>
      void bridge.accountState().then((view) => {
        if (mounted && view !== null && !accountEvent) useEngineStore.setState({ account: view });
      });

    keep(
      bridge.onState((state) => {
        if (!mounted) return;
        applyState(state);
        const engine = useEngineStore.getState();
        if (!accountEvent && engine.account === null && engine.received === 1) loadAccount();
      }),
    );
    keep(bridge.onShown(() => log("window shown")));
    keep(
      bridge.onUpdate((update) => {
        if (!mounted) return;
        updateEvent = true;
        useEngineStore.setState({ update });
      }),
    );
    void bridge.updateState().then((update) => {
      if (mounted && update !== null && !updateEvent) useEngineStore.setState({ update });
    });
    keep(
      bridge.onAccount((account) => {
        if (!mounted) return;
        accountEvent = true;
        useEngineStore.setState({ account });
      }),
    );

    void (async () => {
      const [info, ui, startAtSignIn] = await Promise.all([bridge.appInfo(), bridge.uiSettings(), bridge.startAtSignIn()]);
      if (!mounted) return;
      useEngineStore.setState((s) => ({ info, ui: ui ?? s.ui, uiLoaded: true, startAtSignIn }));
      if (ui && showsAtStart(ui)) {
        const known = useEngineStore.getState().state;
        if (known && known.paired.length > 0) introActions.finish("not needed");
        else introActions.start(false);
      }
      const state = await bridge.getState();
      if (!mounted) return;
      if (state && useEngineStore.getState().received === 0) applyState(state);
      loadAccount();
    })().catch(() => {
      // a failed start load was not caught by the bridge: the sequence stops here
    });

    return () => {
      mounted = false;
      for (const unsubscribe of unsubscribes.splice(0)) unsubscribe();
    };
  }, []);
}

// One translator holds every catalog, so it says notifications in any language.
let notificationLookup: LookupIn | null = null;

/** Notifications are said when delivered, in the language the settings give then, without OS name pairing. */
function notificationSpeaker(): Speaker {
  const language = activeLocale(useEngineStore.getState().ui.language, systemLanguageTag());
  const lookup = (notificationLookup ??= lookupIn(createDesktopI18n(language)));
  return { t: (key, params) => lookup(language, key, params), locale: language };
}

function showNotification(n: NotificationView): void {
  const speaker = notificationSpeaker();
  const w = notificationWords(n, selectWifiOnly(useEngineStore.getState()));
  getBridge().notify(say(w.title, speaker), say(w.body, speaker));
}

export function useShellSync(drawn: boolean): void {
  const say = useSay();
  const state = useEngineStore((s) => s.state);
  const update = useEngineStore((s) => s.update);
  const uiLoaded = useEngineStore((s) => s.uiLoaded);
  const memory = useViewStore((s) => s.memory);
  const lastTray = useRef<string | null>(null);
  const held = useRef<NotificationView[] | null>([]);
  const subscribed = useRef<Promise<unknown> | null>(null);
  const readySent = useRef(false);
  const lastDialog = useRef<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);

  // Tray words, sent when a rendered word or flag changes.
  useEffect(() => {
    const w = trayWords(state, update);
    const record: TrayWordsRecord = {
      tooltip: clampTooltip(say(w.tooltip)),
      open: say(w.open),
      disconnect: say(w.disconnect),
      disconnectEnabled: w.disconnectEnabled,
      turn: say(w.turn),
      turnId: w.turnId,
      turnTo: w.turnTo,
      quit: say(w.quit),
      update: w.update ? say(w.update) : null,
    };
    const json = JSON.stringify(record);
    if (json !== lastTray.current) {
      lastTray.current = json;
      getBridge().updateTray(record);
    }
  });

  const deliver = (n: NotificationView) => {
    if (held.current) held.current.push(n);
    else showNotification(n);
  };

  // Notifications, held until the settings (and so the language) are known.
  useEffect(() => {
    let unsubscribe: (() => void) | null = null;
    let live = true;
    const p = getBridge().onNotification(deliver);
    subscribed.current = p;
    void p.then((u) => (live ? (unsubscribe = u) : u()));
    return () => {
      live = false;
      unsubscribe?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!uiLoaded || !held.current) return;
    const queue = held.current;
    held.current = null;
    for (const n of queue) showNotification(n);
  }, [uiLoaded]);

  // "ready" once: after the first draw, the notification subscription and the first paint.
  useEffect(() => {
    if (!drawn || readySent.current) return;
    readySent.current = true;
    void Promise.resolve(subscribed.current).then(() =>
      afterFirstPaint(() => {
        if (!mounted.current) return;
        void getBridge()
          .ready()
          .then((list) => list.forEach(deliver));
      }),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [drawn]);

  // Bring the window forward for each new engine dialog.
  useEffect(() => {
    const identity = dialogIdentity(engineDialog(state, memory));
    if (identity !== null && identity !== lastDialog.current) getBridge().showWindow();
    lastDialog.current = identity;
  });
}

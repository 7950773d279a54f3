// At most one dialog over the page: the engine's own first, then the one the page opened.
import type { ReactNode } from "react";
import { useEngineStore } from "../stores/engine";
import { useViewStore, type Dialog } from "../stores/view";
import { engineDialog } from "../stores/dialogs";
import type { AppState } from "../bridge/schemas";
import { replacementFor } from "../devices/view";
import {
  ConnectedDialog,
  DetailsDialog,
  DocumentDialog,
  ForgetDialog,
  MessageDialog,
  OrientationDialog,
  PairingDialog,
  RenameDialog,
  ReplaceDialog,
} from "../dialogs/dialogs";

function viewDialog(dialog: Dialog, state: AppState | null): ReactNode {
  switch (dialog.kind) {
    case "message":
      return <MessageDialog title={dialog.title} body={dialog.body} />;
    case "document":
      return <DocumentDialog name={dialog.name} />;
    case "connected":
      return <ConnectedDialog device={dialog.device} />;
    case "replace": {
      const replacement = state ? replacementFor(state, dialog.connectId) : null;
      return replacement ? <ReplaceDialog connectId={dialog.connectId} replacement={replacement} /> : null;
    }
    case "rename":
    case "forget":
    case "details": {
      const paired = state?.paired.find((p) => p.id === dialog.pairedId);
      if (!paired) return null;
      if (dialog.kind === "rename") return <RenameDialog key={paired.id} paired={paired} />;
      return dialog.kind === "forget" ? <ForgetDialog paired={paired} /> : <DetailsDialog paired={paired} />;
    }
  }
}

export function DialogLayer({ children }: { children: ReactNode }) {
  const state = useEngineStore((s) => s.state);
  const memory = useViewStore((s) => s.memory);
  const dialog = useViewStore((s) => s.dialog);
  const engine = engineDialog(state, memory);
  let drawn: ReactNode = null;
  if (engine && state) {
    drawn =
      engine.kind === "pairing" ? (
        <PairingDialog key={"pairing:" + engine.pairing.code} pairing={engine.pairing} state={state} />
      ) : (
        <OrientationDialog key={"orientation:" + engine.prompt.id} prompt={engine.prompt} state={state} />
      );
  } else if (dialog) {
    drawn = viewDialog(dialog, state);
  }
  const covered = drawn !== null;
  return (
    <>
      <div className="h-full" inert={covered} aria-hidden={covered || undefined}>
        {children}
      </div>
      {drawn}
    </>
  );
}

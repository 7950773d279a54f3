// Dialogs the page itself opened, drawn over whatever is shown.
import type { ReactNode } from "react";
import { Dialog } from "../kit/dialog";
import { Button } from "../kit/button";
import { desktopScrim } from "../kit/palette";
import { useTheme } from "../kit/theme";
import { useViewStore } from "../stores/view";
import { useSay } from "../texts/use-say";
import { words } from "../texts/words";
import { viewActions } from "../actions";
import { Text } from "../kit/text";

export function DialogLayer({ children }: { children: ReactNode }) {
  const dialog = useViewStore((s) => s.dialog);
  const say = useSay();
  const theme = useTheme();
  return (
    <>
      {children}
      {dialog?.kind === "message" && (
        <Dialog
          title={say(dialog.title)}
          scrim={desktopScrim[theme.scheme]}
          onClose={viewActions.closeDialog}
          actions={<Button variant="text" label={say(words("desktop.dialog.close"))} onPress={viewActions.closeDialog} />}
        >
          <Text tone="onSurfaceVariant">{say(dialog.body)}</Text>
        </Dialog>
      )}
    </>
  );
}

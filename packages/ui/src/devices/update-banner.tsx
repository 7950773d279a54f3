// The update banner of the devices page: ready, installed or not installed, and the install button.
import { useState } from "react";
import type { UpdateInstallAnswer, UpdateView } from "../bridge/schemas";
import { getBridge } from "../bridge";
import { useEngineStore } from "../stores/engine";
import { useSay } from "../stores/use-say";
import { Banner, BusyButton } from "../kit/page-parts";
import { updateNotice } from "./update";

// The last answer and the closed flag belong to the view they were given for: every view that
// arrives, even one equal to the last, starts without them. Kept outside the component so that a
// closed banner stays closed while the user visits other pages.
const memory = new WeakMap<UpdateView, { answer: UpdateInstallAnswer | null; closed: boolean }>();

function remembered(view: UpdateView | null) {
  return (view && memory.get(view)) ?? { answer: null, closed: false };
}

export function UpdateBanner() {
  const say = useSay();
  const view = useEngineStore((s) => s.update);
  const [running, setRunning] = useState(false);
  const [, redraw] = useState(0);
  const { answer, closed } = remembered(view);
  const notice = updateNotice(view, answer, running, closed);
  if (!notice || !view) return null;
  const keep = (change: Partial<{ answer: UpdateInstallAnswer | null; closed: boolean }>) => {
    memory.set(view, { ...remembered(view), ...change });
    redraw((n) => n + 1);
  };
  const install = async () => {
    setRunning(true);
    const a = await getBridge().installUpdate("button");
    keep({ answer: a });
    setRunning(false);
  };
  const label = say(notice.action.label);
  return (
    <div data-testid="update-banner">
      <Banner
        severity={notice.severity}
        title={say(notice.title)}
        message={say(notice.message)}
        detail={notice.detail}
        action={
          <BusyButton
            variant={notice.action.variant}
            label={label}
            busyLabel={notice.action.busy ? label : null}
            onPress={notice.action.run === "install" ? () => void install() : () => keep({ closed: true })}
          />
        }
      />
    </div>
  );
}

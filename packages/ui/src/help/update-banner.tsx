// The update banner of the devices page: ready, installed or not installed, and the install button.
import { useEffect, useState } from "react";
import type { UpdateInstallAnswer } from "../bridge/schemas";
import { getBridge } from "../bridge";
import { useEngineStore } from "../stores/engine";
import { useSay } from "../texts/use-say";
import { Banner, BusyButton } from "../app/page-parts";
import { updateNotice } from "./update";

export function UpdateBanner() {
  const say = useSay();
  const view = useEngineStore((s) => s.update);
  const [answer, setAnswer] = useState<UpdateInstallAnswer | null>(null);
  const [running, setRunning] = useState(false);
  const [closed, setClosed] = useState(false);
  // Every view that arrives, even an equal one, clears the answer and shows a closed banner again.
  useEffect(() => {
    setAnswer(null);
    setClosed(false);
  }, [view]);
  const notice = updateNotice(view, answer, running, closed);
  if (!notice) return null;
  const install = async () => {
    setRunning(true);
    const a = await getBridge().installUpdate("button");
    setAnswer(a);
    setRunning(false);
  };
  const label = say(notice.action.label);
  return (
    <Banner
      testId="update-banner"
      severity={notice.severity}
      title={say(notice.title)}
      message={say(notice.message)}
      detail={notice.detail}
      action={
        <BusyButton
          variant={notice.action.variant}
          label={label}
          busyLabel={notice.action.busy ? label : null}
          onPress={notice.action.run === "install" ? () => void install() : () => setClosed(true)}
        />
      }
    />
  );
}

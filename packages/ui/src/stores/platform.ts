// The platform record of the computer that the engine's app facts describe.
import { useMemo } from "react";
import { platformOf, type Platform } from "../session/platform";
import { useEngineStore } from "./engine";

export function usePlatform(): Platform {
  const info = useEngineStore((s) => s.info);
  return useMemo(() => platformOf(info), [info]);
}

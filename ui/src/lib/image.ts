// Pictures by address from outside (server icons, avatars, project icons) may fail to load; a failed
// one is drawn like one without an address, never as the web view's broken-image mark.
import { useState } from "react";

// The address to show, none once it failed to load, and the handler for the image's error event.
// Another address is tried afresh.
export function useImage(url: string | null | undefined): [string | undefined, () => void] {
  const [failed, setFailed] = useState<string | null>(null);
  const src = url && url !== failed ? url : undefined;
  return [src, () => setFailed(url ?? null)];
}

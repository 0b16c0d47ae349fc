// The shell's updater and process plug-ins: the update check, the download and install with its
// events, and the restart into the installed program. Screens go through `Updater` only.
import { invoke, listen } from "./shell";

// What a check gives when a newer version exists.
export interface UpdateOffer {
  handle: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: null };

let channels = 0;

export const Updater = {
  // The offer, or null when the running version is the newest; rejects on any failure.
  check: () => invoke<UpdateOffer | null>("plugin:updater|check"),
  // Resolves once the package is installed. The events arrive on a channel of this call's own, which
  // is listened to before the download starts and left when it ends.
  downloadAndInstall: async (offer: UpdateOffer, onEvent: (e: DownloadEvent) => void): Promise<void> => {
    const channel = `updater:download:${Date.now()}:${++channels}`;
    const off = await listen<DownloadEvent>(channel, onEvent);
    try {
      await invoke<null>("plugin:updater|download_and_install", { handle: offer.handle, channel });
    } finally {
      off();
    }
  },
  // Does not return when it works: the program ends and starts again.
  restart: () => invoke<null>("plugin:process|restart"),
};

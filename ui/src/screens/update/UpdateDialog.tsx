// The offer of a newer launcher: checked once when the frame mounts, shown by itself when there is
// one, downloaded, installed and restarted into from here.
import { useEffect, useState } from "react";
import { DownloadIcon, LoaderCircleIcon } from "lucide-react";
import { MarkdownView } from "../../components/MarkdownView";
import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle, Progress } from "../../components/ui";
import { formatBytes } from "../../lib/api";
import { buildConfig } from "../../lib/config";
import { useTranslation } from "../../lib/i18n";
import { errorText } from "../../lib/shell";
import { Updater, type UpdateOffer } from "../../lib/updater";

type Status = "idle" | "downloading" | "ready" | "failed";

// The preview picture of a version on the download host.
export function previewUrl(version: string): string {
  return `${buildConfig.downloadHost}/launcher/${encodeURIComponent(version)}/update.webp`;
}

// Received out of total as a percentage for the bar: 0 while the size is unknown, never past 100.
export function percent(received: number, total: number): number {
  return total > 0 ? Math.min(100, (received / total) * 100) : 0;
}

export function UpdateDialog() {
  const { t } = useTranslation();
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [status, setStatus] = useState<Status>("idle");
  const [received, setReceived] = useState(0);
  const [total, setTotal] = useState(0);
  const [dismissed, setDismissed] = useState(false);
  const [pictureFailed, setPictureFailed] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let cancelled = false;
    Updater.check().then(
      (o) => !cancelled && o && setOffer(o),
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, []);

  if (!offer || dismissed) return null;

  // From the start of a download to the restart nothing closes the dialog and nothing starts again.
  const busy = status === "downloading" || status === "ready";

  const install = async () => {
    if (busy) return;
    setStatus("downloading");
    setError(null);
    setReceived(0);
    setTotal(0);
    try {
      await Updater.downloadAndInstall(offer, (e) => {
        if (e.event === "Started") setTotal(e.data?.contentLength ?? 0);
        else if (e.event === "Progress") setReceived((r) => r + e.data.chunkLength);
        else if (e.event === "Finished") setStatus("ready");
      });
      setStatus("ready");
      await Updater.restart();
    } catch (e) {
      setStatus("failed");
      setError(errorText(e));
    }
  };

  const notes = offer.body?.trim() || t("update.defaultNotes");

  return (
    <Dialog open onOpenChange={(open) => !open && !busy && setDismissed(true)}>
      <DialogContent
        data-testid="update-dialog"
        className="gap-0 overflow-hidden p-0 sm:max-w-[48rem]"
        // Focus goes to the panel, not to the first link of the notes.
        onOpenAutoFocus={(e) => {
          e.preventDefault();
          (e.currentTarget as HTMLElement | null)?.focus();
        }}
        onEscapeKeyDown={(e) => busy && e.preventDefault()}
        onPointerDownOutside={(e) => busy && e.preventDefault()}
        onInteractOutside={(e) => busy && e.preventDefault()}
      >
        <div
          className={
            pictureFailed
              ? "grid grid-cols-1"
              : "grid grid-cols-1 md:grid-cols-[minmax(0,1fr)_minmax(260px,0.85fr)]"
          }
        >
          {!pictureFailed && (
            <div className="relative min-h-56 bg-muted md:order-last md:min-h-[430px]" data-testid="update-picture">
              <img
                src={previewUrl(offer.version)}
                alt=""
                className="absolute inset-0 size-full object-cover"
                onError={() => setPictureFailed(true)}
              />
              <div className="pointer-events-none absolute inset-0 bg-gradient-to-t from-black/25 to-transparent" />
            </div>
          )}
          <div className="flex min-w-0 flex-col gap-4 p-6 md:p-8">
            <div className="space-y-1.5 pe-8">
              <DialogTitle className="text-2xl font-semibold">{t("update.available", { version: offer.version })}</DialogTitle>
              {offer.currentVersion ? (
                <DialogDescription>{t("update.youHave", { version: offer.currentVersion })}</DialogDescription>
              ) : (
                <DialogDescription className="sr-only">{t("update.available", { version: offer.version })}</DialogDescription>
              )}
            </div>
            <div className="max-h-72 overflow-y-auto" data-testid="update-notes">
              <MarkdownView markdown={notes} variant="notes" />
            </div>
            {status === "downloading" && (
              <div className="space-y-2" data-testid="update-progress">
                <div className="flex items-center justify-between gap-3 text-sm">
                  <span>{t("update.downloading", { version: offer.version })}</span>
                  {total > 0 && (
                    <span dir="ltr" className="text-muted-foreground tabular-nums" data-testid="update-sizes">
                      {formatBytes(received)} / {formatBytes(total)}
                    </span>
                  )}
                </div>
                <Progress value={percent(received, total)} className="[&_[data-slot=progress-track]]:h-2" />
              </div>
            )}
            {status === "failed" && error && (
              <p dir="auto" className="text-sm break-words text-destructive" role="alert" data-testid="update-error">
                {error}
              </p>
            )}
            <DialogFooter className="mt-auto">
              <Button variant="outline" disabled={busy} onClick={() => setDismissed(true)} data-testid="update-later">
                {t("update.later")}
              </Button>
              <Button disabled={busy} onClick={install} data-testid="update-install">
                {status === "downloading" ? <LoaderCircleIcon className="animate-spin" /> : <DownloadIcon />}
                {status === "failed" ? t("update.tryAgain") : t("update.update")}
              </Button>
            </DialogFooter>
          </div>
        </div>
      </DialogContent>
    </Dialog>
  );
}

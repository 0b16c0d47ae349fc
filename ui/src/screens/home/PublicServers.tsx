// The maker's public servers: a sideways row of cards and the details dialog.
import { useState } from "react";
import { CheckIcon, CopyIcon, Gamepad2Icon, PlayIcon, UsersIcon } from "lucide-react";
import { ApiClient } from "../../lib/api";
import type { PublicServer } from "../../lib/records";
import { useTranslation } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import { useImage } from "../../lib/image";
import { Badge, Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../../components/ui";
import { copyText, safeColor, safeImage, useList } from "./remote";
import { ScrollButtons, useSidewaysRow } from "./scroll";

export type OnConnect = (address: string, game: string | null, loader: string | null, name: string) => void;

const join = (s: PublicServer, onConnect: OnConnect) => onConnect(s.address, s.gameVersion, s.loader, s.name);

// Copy address, then "Copied" once the clipboard took it.
function CopyButton({ address, copied, onCopied }: { address: string; copied: boolean; onCopied: () => void }) {
  const { t } = useTranslation();
  return (
    <Button
      variant="outline"
      size="sm"
      className="min-w-0 overflow-hidden"
      onClick={() => void copyText(address).then((ok) => ok && onCopied())}
      data-testid="public-copy"
    >
      {copied ? <CheckIcon /> : <CopyIcon />}
      {copied ? t("home.copied") : t("home.copyAddress")}
    </Button>
  );
}

function Icon({ url, className }: { url?: string | null; className: string }) {
  const [src, onError] = useImage(safeImage(url));
  return src ? (
    <img src={src} alt="" onError={onError} className={cn("rounded-lg border-4 border-background object-cover", className)} />
  ) : (
    <span className={cn("flex items-center justify-center rounded-lg border-4 border-background bg-muted", className)}>
      <Gamepad2Icon className="size-6 text-muted-foreground" />
    </span>
  );
}

function Banner({ url, className }: { url?: string | null; className: string }) {
  const [src, onError] = useImage(safeImage(url));
  return (
    <div className={cn("relative overflow-hidden bg-linear-to-br from-primary/40 to-primary/5", className)}>
      {src && <img src={src} alt="" onError={onError} className="absolute inset-0 size-full object-cover opacity-80" />}
    </div>
  );
}

export function PublicServerCard({ server, onOpen, onConnect }: { server: PublicServer; onOpen: () => void; onConnect: OnConnect }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const accent = safeColor(server.accentColor);
  const online = server.status.online;
  return (
    <div
      className="flex w-64 shrink-0 snap-start flex-col overflow-hidden rounded-xl border bg-card transition hover:-translate-y-0.5 hover:shadow-lg motion-reduce:hover:translate-y-0"
      style={accent ? { borderColor: accent } : undefined}
      data-testid="public-card"
    >
      <button
        type="button"
        className="relative text-start outline-none focus-visible:after:absolute focus-visible:after:inset-0 focus-visible:after:rounded-t-xl focus-visible:after:ring-[3px] focus-visible:after:ring-focus-halo focus-visible:after:ring-inset"
        aria-label={t("home.viewServerDetails", { name: server.name })}
        onClick={onOpen}
      >
        <Banner url={server.bannerUrl} className="h-16" />
        <div className="-mt-7 space-y-1 px-3 pb-3">
          <Icon url={server.iconUrl} className="relative size-14" />
          <div dir="auto" className="text-layout-start truncate font-bold">{server.name}</div>
          <div dir="auto" className="text-layout-start truncate text-sm text-muted-foreground">{server.shortDescription || server.status.motd}</div>
          <div className="flex items-center gap-1.5 text-xs">
            {online ? (
              <>
                {/* Emerald 700 on the light card: 600 reads at 3.6:1 at this size. */}
                <span className="text-emerald-700 dark:text-emerald-400" data-testid="public-online">
                  {t("home.serverOnline")}
                </span>
                <UsersIcon className="size-3.5 text-muted-foreground" />
                <bdi dir="ltr">
                  {server.status.players.online}/{server.status.players.max}
                </bdi>
              </>
            ) : (
              <span className="text-muted-foreground">{t("home.serverOffline")}</span>
            )}
          </div>
        </div>
      </button>
      <div className="mt-auto grid grid-cols-[auto_1fr] gap-2 border-t p-3">
        <Button size="sm" disabled={!online} onClick={() => join(server, onConnect)} data-testid="public-connect">
          <PlayIcon />
          {t("home.connect")}
        </Button>
        <CopyButton address={server.address} copied={copied} onCopied={() => setCopied(true)} />
      </div>
    </div>
  );
}

export function PublicServerDialog({
  server,
  onClose,
  onConnect,
}: {
  server: PublicServer | null;
  onClose: () => void;
  onConnect: OnConnect;
}) {
  const { t } = useTranslation();
  const [copiedFor, setCopiedFor] = useState<number | null>(null);
  const online = server?.status.online ?? false;
  return (
    <Dialog open={server !== null} onOpenChange={(open) => !open && onClose()}>
      {server && (
        <DialogContent className="max-w-xl overflow-hidden p-0 sm:max-w-xl" data-testid="public-dialog">
          <Banner url={server.bannerUrl} className="h-36" />
          <div className="space-y-4 px-6 pb-6">
            <DialogHeader className="flex-row items-center gap-3">
              {safeImage(server.iconUrl) && <Icon url={server.iconUrl} className="size-14" />}
              <div className="min-w-0 flex-1">
                <DialogTitle dir="auto" className="text-layout-start leading-snug" data-testid="public-dialog-title">{server.name}</DialogTitle>
                <DialogDescription dir="auto" data-testid="public-dialog-short">{server.shortDescription ?? ""}</DialogDescription>
              </div>
            </DialogHeader>
            {server.description && <p dir="auto" className="whitespace-pre-line text-muted-foreground" data-testid="public-dialog-description">{server.description}</p>}
            <div className="grid grid-cols-2 gap-3 rounded-xl bg-muted/50 p-3">
              <div>
                <div className="text-xs text-muted-foreground">{t("home.players")}</div>
                <bdi dir="ltr" className="font-medium" data-testid="public-players">
                  {online ? `${server.status.players.online} / ${server.status.players.max}` : "—"}
                </bdi>
              </div>
              <div>
                <div className="text-xs text-muted-foreground">{t("home.minecraftVersion")}</div>
                <bdi dir="ltr" className="font-medium">{server.gameVersion}</bdi>
              </div>
            </div>
            {/* Only the address is monospace: the badge's words keep the interface's face, where
                Persian letters join. */}
            <div className="flex min-w-0 items-center gap-2" dir="ltr">
              <span className="truncate font-mono" data-testid="public-dialog-address">{server.address}</span>
              <Badge variant="outline">{online ? t("home.serverOnline") : t("home.serverOffline")}</Badge>
            </div>
            <DialogFooter>
              <CopyButton address={server.address} copied={copiedFor === server.id} onCopied={() => setCopiedFor(server.id)} />
              <Button
                disabled={!online}
                onClick={() => {
                  onClose();
                  join(server, onConnect);
                }}
                data-testid="public-dialog-connect"
              >
                <PlayIcon />
                {t("home.connect")}
              </Button>
            </DialogFooter>
          </div>
        </DialogContent>
      )}
    </Dialog>
  );
}

export function PublicServersStrip({ onConnect }: { onConnect: OnConnect }) {
  const { t } = useTranslation();
  const list = useList(ApiClient.launcherPublicServers);
  const [chosen, setChosen] = useState<PublicServer | null>(null);
  const { row, attach } = useSidewaysRow();
  if (list.length === 0) return null;
  return (
    <section className="space-y-3" data-testid="public-strip">
      <div className="flex items-end gap-3">
        <div>
          <h2 className="font-semibold">{t("home.publicServers")}</h2>
          <p className="text-sm text-muted-foreground">{t("home.publicServersBody")}</p>
        </div>
        {list.length > 1 && <ScrollButtons row={row} step={300} />}
      </div>
      <div ref={attach} className="flex snap-x gap-3 overflow-x-auto pb-2" data-testid="public-row">
        {list.map((s) => (
          <PublicServerCard key={s.id} server={s} onOpen={() => setChosen(s)} onConnect={onConnect} />
        ))}
      </div>
      <PublicServerDialog server={chosen} onClose={() => setChosen(null)} onConnect={onConnect} />
    </section>
  );
}

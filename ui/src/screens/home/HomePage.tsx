// The first view: the promo, the public servers, the partners, two shortcuts and the user's hosted
// servers above; the launch bar (instance, account, Play) below.
import type { ReactNode } from "react";
import { BoxesIcon, DownloadIcon, PackageIcon, PlayIcon, PlusIcon, UsersIcon } from "lucide-react";
import type { AccountSummary, Instance } from "../../lib/records";
import { useTranslation } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import { Button, Select, SelectContent, SelectItem, SelectTrigger, SelectValue, loaderName } from "../../components/ui";
import { ServerPromo } from "../servers/ServerPromo";
import { ServersStrip } from "../servers/ServersStrip";
import { playDisabled } from "../instances/InstanceCard";
import { PartnersStrip } from "./Partners";
import { PublicServersStrip, type OnConnect } from "./PublicServers";

// How an account is told apart in the choice: its user name and its server, or "offline".
export function accountKey(a: Pick<AccountSummary, "username" | "server">): string {
  return `${a.username}@${a.server ?? "offline"}`;
}

export function ShortcutTile({ icon, title, text, onClick }: { icon: ReactNode; title: string; text: string; onClick?: () => void }) {
  const { t } = useTranslation();
  // Dimmed, the text takes the full foreground colour: faded to 70 % it still reads at 4.5:1.
  const body = (
    <>
      <span className="text-muted-foreground [&_svg]:size-7">{icon}</span>
      <span className="font-medium">{title}</span>
      <span className={cn("text-sm", onClick ? "text-muted-foreground" : "text-foreground")}>{text}</span>
    </>
  );
  const tile = "flex min-h-32 flex-col items-center justify-center gap-1.5 rounded-xl border p-4 text-center";
  if (onClick) {
    return (
      <button
        type="button"
        className={cn(tile, "bg-card transition-[color,background-color,box-shadow] hover:bg-muted", "outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-focus-halo")}
        onClick={onClick}
      >
        {body}
      </button>
    );
  }
  // Dimmed, but the badge keeps its full colours so it stays readable. Its letters are small: drawn
  // thin, they never reach their colour, so the colour is darker than the muted one and the weight
  // medium, which keeps even their palest drawing at 4.5:1 against the pill.
  return (
    <div className={cn(tile, "bg-muted/30")} aria-disabled="true" data-testid="tile-soon">
      <span className="contents [&>*]:opacity-70">{body}</span>
      <span className="rounded-full bg-muted px-2 py-0.5 text-[0.65rem] font-medium tracking-wide text-foreground/70 uppercase" data-testid="soon-badge">
        {t("home.soon")}
      </span>
    </div>
  );
}

export interface HomePageProps {
  instances: Instance[];
  installed: Record<number, boolean>;
  busyOn: number | null;
  disabled: boolean;
  accounts: AccountSummary[];
  account: AccountSummary | null;
  selected: Instance | null;
  signedIn: boolean;
  onSelectInstance: (i: Instance) => void;
  onSelectAccount: (a: AccountSummary) => void;
  onManageAccounts: () => void;
  onCreate: () => void;
  onPlay: (i: Instance) => void;
  onBrowse: () => void;
  onSignIn: () => void;
  onOpenServers: () => void;
  onConnect: OnConnect;
}

export function HomePage(p: HomePageProps) {
  const { t } = useTranslation();
  const flag = p.selected ? p.installed[p.selected.id] : undefined;
  const busy = p.selected !== null && p.busyOn === p.selected.id;
  const hint =
    p.instances.length === 0
      ? t("home.needInstance")
      : p.accounts.length === 0
        ? t("home.needAccount")
        : !p.selected
          ? t("home.pickInstance")
          : !p.account
            ? t("home.pickAccount")
            : null;
  const canPlay = !p.disabled && !busy && p.selected !== null && p.account !== null;

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="home-page">
      {/* Its bar is always there, so the page keeps its place whether the list fills it or not. */}
      <div className="min-h-0 flex-1 overflow-y-scroll p-6">
        <div className="mx-auto max-w-5xl space-y-6">
          <ServerPromo />
          <PublicServersStrip onConnect={p.onConnect} />
          <PartnersStrip />
          <div className="grid gap-3 sm:grid-cols-2">
            <ShortcutTile icon={<BoxesIcon />} title={t("home.browseMods")} text={t("home.browseModsBody")} onClick={p.onBrowse} />
            <ShortcutTile icon={<PackageIcon />} title={t("home.modpacks")} text={t("home.modpacksBody")} />
          </div>
          <ServersStrip signedIn={p.signedIn} onSignIn={p.onSignIn} onOpenAll={p.onOpenServers} onConnect={p.onConnect} />
        </div>
      </div>
      <div className="shrink-0 border-t p-4">
        <div className="mx-auto max-w-5xl space-y-2">
          {hint && (
            <p className="text-sm text-muted-foreground" data-testid="home-hint">
              {hint}
            </p>
          )}
          <div className="flex flex-wrap items-center gap-2">
            {p.instances.length === 0 ? (
              <Button variant="secondary" onClick={p.onCreate} data-testid="home-create">
                <PlusIcon />
                {t("instances.createInstance")}
              </Button>
            ) : (
              <Select
                value={p.selected ? String(p.selected.id) : ""}
                onValueChange={(v) => {
                  const i = p.instances.find((x) => String(x.id) === v);
                  if (i) p.onSelectInstance(i);
                }}
              >
                <SelectTrigger className="w-56" data-testid="home-instance">
                  <SelectValue placeholder={t("home.instance")}>{p.selected?.name}</SelectValue>
                </SelectTrigger>
                <SelectContent className="max-h-72">
                  {p.instances.map((i) => (
                    <SelectItem key={i.id} value={String(i.id)}>
                      <bdi>{i.name}</bdi>
                      <span className="text-muted-foreground">
                        {" · "}
                        {loaderName(i.loader)} <bdi dir="ltr">{i.game}</bdi>
                      </span>
                    </SelectItem>
                  ))}
                </SelectContent>
              </Select>
            )}
            {p.accounts.length === 0 ? (
              <Button variant="secondary" onClick={p.onManageAccounts} data-testid="home-add-account">
                <UsersIcon />
                {t("home.addAccount")}
              </Button>
            ) : (
              <Select
                value={p.account ? accountKey(p.account) : ""}
                onValueChange={(v) => {
                  const a = p.accounts.find((x) => accountKey(x) === v);
                  if (a) p.onSelectAccount(a);
                }}
              >
                <SelectTrigger className="w-48" data-testid="home-account">
                  <SelectValue placeholder={t("home.profile")}>{p.account?.username}</SelectValue>
                </SelectTrigger>
                <SelectContent>
                  {p.accounts.map((a) => (
                    <SelectItem key={accountKey(a)} value={accountKey(a)}>
                      <bdi>{a.username}</bdi>
                      <span className="text-muted-foreground"> · {a.origin}</span>
                    </SelectItem>
                  ))}
                </SelectContent>
              </Select>
            )}
            <Button
              variant="outline"
              size="icon"
              aria-label={t("home.manageAccounts")}
              title={t("home.manageAccounts")}
              onClick={p.onManageAccounts}
              data-testid="home-manage-accounts"
            >
              <UsersIcon />
            </Button>
            <Button
              size="lg"
              className={cn("min-w-40 flex-1", playDisabled)}
              disabled={!canPlay}
              onClick={() => p.selected && p.onPlay(p.selected)}
              data-testid="home-play"
              data-icon={flag === true ? "play" : flag === false ? "download" : "none"}
            >
              {flag === true && <PlayIcon />}
              {flag === false && <DownloadIcon />}
              {busy ? t("instances.working") : flag === false ? t("instances.installAndPlay") : t("instances.play")}
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}

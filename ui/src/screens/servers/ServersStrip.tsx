// The compact strip of the home page that lists the hosted servers, and the frame of the home page's
// sections.
import type { ReactNode } from "react";
import { ChevronRightIcon, Loader2Icon, LogInIcon, PowerIcon, ServerIcon, UsersIcon } from "lucide-react";
import { useTranslation } from "../../lib/i18n";
import { Button, VanillaMark } from "../../components/ui";
import { ConnectButton, ServerImage, ServerStatus, powerState, type OnConnect } from "./ServerCard";
import { displayName, useHostedServers } from "./hosted";

export function Loading() {
  const { t } = useTranslation();
  return (
    <div className="flex items-center justify-center gap-2 p-6 text-sm text-muted-foreground" data-testid="servers-loading">
      <Loader2Icon className="size-4 animate-spin" />
      {t("servers.loading")}
    </div>
  );
}

export function HomeSection({
  title,
  count,
  onOpenAll,
  children,
}: {
  title: string;
  count?: string;
  onOpenAll?: () => void;
  children: ReactNode;
}) {
  const { t } = useTranslation();
  return (
    <section className="space-y-2">
      <div className="flex items-center gap-2">
        <h2 className="font-semibold">{title}</h2>
        {count && <span className="text-sm text-muted-foreground">{count}</span>}
        {onOpenAll && (
          <Button variant="ghost" size="sm" className="ms-auto" onClick={onOpenAll} data-testid="servers-open-all">
            <ServerIcon />
            {t("home.allServers")}
            <ChevronRightIcon className="rtl:-scale-x-100" />
          </Button>
        )}
      </div>
      <div className="overflow-hidden rounded-xl bg-muted/50">{children}</div>
    </section>
  );
}

export function ServersStrip({
  signedIn,
  onSignIn,
  onOpenAll,
  onConnect,
}: {
  signedIn: boolean;
  onSignIn: () => void;
  onOpenAll: () => void;
  onConnect: OnConnect;
}) {
  const { t } = useTranslation();
  const { rows, error, busy, power } = useHostedServers(signedIn);
  const filled = signedIn && rows !== null && rows.length > 0;

  let body: ReactNode;
  if (!signedIn) {
    body = (
      <div className="flex flex-wrap items-center justify-between gap-3 p-4 text-sm text-muted-foreground" data-testid="strip-sign-in">
        <span>{t("servers.signInFirst")}</span>
        <Button variant="outline" size="sm" onClick={onSignIn}>
          <LogInIcon />
          {t("servers.signIn")}
        </Button>
      </div>
    );
  } else if (rows === null) {
    body = <Loading />;
  } else if (rows.length === 0) {
    body = (
      <p className="p-4 text-sm text-muted-foreground" data-testid="servers-none">
        {t("servers.none")}
      </p>
    );
  } else {
    body = (
      <>
        {error && (
          <p dir="auto" className="border-b px-4 py-2 text-sm text-destructive" data-testid="servers-error">
            {error}
          </p>
        )}
        {/* The name column takes what the others leave (its cell is as wide as the table, but may be
            no wider than what is left), so a long name is cut there and the buttons always show. */}
        <table className="w-full text-sm">
          <tbody>
            {rows.map((row) => {
              const p = powerState(row, busy === row.id);
              const label = p.signal === "stop" ? t("servers.stop") : t("servers.start");
              return (
                <tr key={row.id} className="border-b last:border-0" data-testid="strip-row">
                  <td className="w-10 py-2 ps-4">
                    <ServerImage row={row} className="size-7" />
                  </td>
                  <td className="w-full max-w-0 py-2">
                    <div dir="auto" className="text-layout-start truncate font-medium">{displayName(row)}</div>
                    <div className="truncate text-xs text-muted-foreground">
                      <ServerStatus row={row} colored={false} />
                    </div>
                  </td>
                  <td className="hidden px-2 py-2 sm:table-cell">
                    {row.joinable && row.detail?.game ? (
                      <span className="inline-flex items-center gap-1 whitespace-nowrap">
                        <VanillaMark className="size-4" />
                        <bdi dir="ltr">{row.detail.game}</bdi>
                      </span>
                    ) : (
                      <span dir="auto" className="block max-w-40 truncate">{row.game?.name}</span>
                    )}
                  </td>
                  <td className="hidden px-2 py-2 whitespace-nowrap md:table-cell">
                    {row.detail?.query && (
                      <span className="inline-flex items-center gap-1">
                        <UsersIcon className="size-3.5" />
                        <bdi dir="ltr">
                          {row.detail.query.players.online}/{row.detail.query.players.max}
                        </bdi>
                      </span>
                    )}
                  </td>
                  <td className="py-2 ps-2 pe-4">
                    <div className="flex justify-end gap-1.5 whitespace-nowrap">
                      <ConnectButton row={row} onConnect={onConnect} variant="outline" />
                      <Button
                        variant="outline"
                        size="icon-sm"
                        disabled={p.disabled}
                        aria-label={label}
                        title={label}
                        onClick={() => void power(row.id, p.signal)}
                        data-testid="server-power"
                      >
                        {p.spinning ? <Loader2Icon className="animate-spin" /> : <PowerIcon />}
                      </Button>
                    </div>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </>
    );
  }

  return (
    <HomeSection
      title={t("servers.title")}
      count={filled ? t("servers.count", { count: rows!.length }) : undefined}
      onOpenAll={filled ? onOpenAll : undefined}
    >
      {body}
    </HomeSection>
  );
}

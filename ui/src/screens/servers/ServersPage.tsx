// The servers page: the user's hosted servers as cards.
import { LogInIcon, RefreshCwIcon, ServerIcon } from "lucide-react";
import { useTranslation } from "../../lib/i18n";
import { Button } from "../../components/ui";
import { ServerCard, type OnConnect } from "./ServerCard";
import { useHostedServers } from "./hosted";
import { ServerPromo } from "./ServerPromo";
import { Loading } from "./ServersStrip";

export function ServersPage({ signedIn, onSignIn, onConnect }: { signedIn: boolean; onSignIn: () => void; onConnect: OnConnect }) {
  const { t } = useTranslation();
  const { rows, error, refresh, busy, power } = useHostedServers(signedIn);

  if (!signedIn) {
    return (
      <div className="mx-auto w-full max-w-5xl space-y-4 p-6" data-testid="servers-page">
        <h1 className="text-xl font-semibold">{t("servers.title")}</h1>
        <div className="flex flex-col items-center gap-3 rounded-xl bg-muted/50 p-8 text-center text-sm text-muted-foreground" data-testid="servers-sign-in">
          <ServerIcon className="size-8" />
          <p>{t("servers.signInFirst")}</p>
          <Button onClick={onSignIn}>
            <LogInIcon />
            {t("servers.signIn")}
          </Button>
        </div>
      </div>
    );
  }

  return (
    <div className="mx-auto w-full max-w-5xl space-y-6 p-6" data-testid="servers-page">
      <div className="flex items-start justify-between gap-3">
        <div>
          <h1 className="text-xl font-semibold">{t("servers.title")}</h1>
          <p className="text-sm text-muted-foreground">{rows && rows.length > 0 ? t("servers.count", { count: rows.length }) : "\u00a0"}</p>
        </div>
        <Button variant="ghost" onClick={() => void refresh()} data-testid="servers-refresh">
          <RefreshCwIcon />
          {t("servers.refresh")}
        </Button>
      </div>
      <ServerPromo />
      {error && (
        <div dir="auto" className="rounded-xl border border-destructive/60 p-3 text-sm text-destructive" data-testid="servers-error">
          {error}
        </div>
      )}
      {rows === null ? (
        <Loading />
      ) : rows.length === 0 && !error ? (
        <div className="rounded-xl bg-muted/50 p-6 text-center text-sm text-muted-foreground" data-testid="servers-none">
          {t("servers.none")}
        </div>
      ) : (
        <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
          {rows.map((row) => (
            <ServerCard
              key={row.id}
              server={row}
              busy={busy === row.id}
              onPower={(signal) => void power(row.id, signal)}
              onConnect={onConnect}
            />
          ))}
        </div>
      )}
    </div>
  );
}

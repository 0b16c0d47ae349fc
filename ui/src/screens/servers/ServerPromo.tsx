// The card for renting a game server, shown on the home page and the servers page.
import { lazy, Suspense, useState } from "react";
import { ArrowRightIcon } from "lucide-react";
import { ApiClient } from "../../lib/api";
import { buildConfig } from "../../lib/config";
import { useTranslation } from "../../lib/i18n";
import { Button } from "../../components/ui";
import { useReducedMotion } from "./motion";
import { useAfterFirstView } from "../../app/first-view";

// The bee comes in a file of its own, loaded once the first view is on screen (at once on a later
// view); nothing stands in for it.
const BeeAnimation = lazy(() => import("./BeeAnimation"));

export function ServerPromo() {
  const { t } = useTranslation();
  const still = useReducedMotion();
  const [replay, setReplay] = useState(0);
  const beeTime = useAfterFirstView();
  return (
    <div
      className="relative flex items-center gap-4 overflow-hidden rounded-xl border border-primary/30 bg-linear-to-r from-primary/15 to-transparent p-4 rtl:bg-linear-to-l"
      onPointerEnter={() => setReplay((n) => n + 1)}
      data-testid="server-promo"
      data-replay={replay}
      data-still={still}
    >
      <div className="pointer-events-none absolute -top-10 -start-10 size-32 rounded-full bg-primary/30 blur-3xl" />
      <div className="relative size-20 shrink-0 sm:size-24" aria-hidden="true" data-testid="promo-animation">
        {beeTime && (
          <Suspense fallback={null}>
            <BeeAnimation still={still} replay={replay} />
          </Suspense>
        )}
      </div>
      <div className="relative min-w-0 flex-1 space-y-1">
        <h2 className="font-semibold">{t("promo.title")}</h2>
        <p className="text-sm text-muted-foreground">{t("promo.body")}</p>
      </div>
      <Button
        className="relative"
        onClick={() => void ApiClient.openUrl(`${buildConfig.accountSite}/game-servers/create`).catch(() => {})}
        data-testid="promo-cta"
      >
        {t("promo.cta")}
        <ArrowRightIcon className="rtl:-scale-x-100" />
      </Button>
    </div>
  );
}

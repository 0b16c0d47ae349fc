// The maker's partners: live ones first, each a round avatar that opens its page.
import { useMemo } from "react";
import { UserIcon } from "lucide-react";
import { ApiClient } from "../../lib/api";
import type { Partner } from "../../lib/records";
import { useTranslation } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import { useImage } from "../../lib/image";
import { safeColor, safeImage, useList } from "./remote";
import { ScrollButtons, useSidewaysRow } from "./scroll";

const isLive = (p: Partner) => p.live?.status === "live";
const KINDS = ["streamer", "youtuber", "both"];

export function PartnerAvatar({ partner }: { partner: Partner }) {
  const { t } = useTranslation();
  const live = isLive(partner);
  const target = live ? partner.live!.url : partner.primaryUrl;
  const caption = live ? t("home.liveNow") : KINDS.includes(partner.kind) ? t(`home.partnerKind.${partner.kind}`) : "";
  const label = `${partner.name} — ${caption}`;
  const ring = safeColor(partner.accentColor);
  const [avatar, onAvatarError] = useImage(safeImage(partner.avatarUrl));
  return (
    <button
      type="button"
      className="group flex w-20 shrink-0 snap-start flex-col items-center gap-1.5 rounded-xl text-center transition-shadow outline-none focus-visible:ring-[3px] focus-visible:ring-focus-halo"
      aria-label={label}
      title={label}
      onClick={() => void ApiClient.openUrl(target).catch(() => {})}
      data-testid="partner"
      data-live={live}
    >
      <span
        className={cn(
          "relative rounded-full p-[3px] transition-transform group-hover:-translate-y-0.5 motion-reduce:transition-none motion-reduce:group-hover:translate-y-0",
          live ? "bg-linear-to-br from-red-500 to-orange-400" : !ring && "bg-border",
        )}
        style={!live && ring ? { backgroundColor: ring } : undefined}
        data-testid="partner-ring"
      >
        <span className="flex size-[4.5rem] items-center justify-center overflow-hidden rounded-full bg-muted">
          {avatar ? (
            <img src={avatar} alt="" onError={onAvatarError} className="size-full object-cover transition-transform group-hover:scale-105 motion-reduce:group-hover:scale-100" />
          ) : (
            <UserIcon className="size-8 text-muted-foreground" />
          )}
        </span>
        {live && (
          <span className="absolute end-0 bottom-0 flex size-4 items-center justify-center rounded-full bg-red-600 ring-2 ring-background">
            <span className="size-1.5 rounded-full bg-white" />
          </span>
        )}
      </span>
      <span dir="auto" className="w-full truncate text-sm font-bold">{partner.name}</span>
      <span className={cn("w-full truncate text-xs", live ? "font-bold text-red-600 dark:text-red-400" : "text-muted-foreground")} data-testid="partner-caption">
        {caption}
      </span>
    </button>
  );
}

export function PartnersStrip() {
  const { t } = useTranslation();
  const list = useList(ApiClient.launcherPartners);
  const { row, attach } = useSidewaysRow();
  // Live partners first; each group keeps the service's order.
  const ordered = useMemo(() => [...list.filter(isLive), ...list.filter((p) => !isLive(p))], [list]);
  if (list.length === 0) return null;
  return (
    <section className="space-y-3" data-testid="partners-strip">
      <div className="flex items-end gap-3">
        <div>
          <h2 className="flex items-center gap-2 font-semibold">
            {t("home.partners")}
            {ordered.some(isLive) && (
              <span className="inline-flex items-center gap-1 rounded-full bg-red-600 px-2 py-0.5 text-xs font-medium text-white" data-testid="live-pill">
                <span className="size-1.5 rounded-full bg-white" />
                {t("home.liveNow")}
              </span>
            )}
          </h2>
          <p className="text-sm text-muted-foreground">{t("home.partnersBody")}</p>
        </div>
        {list.length > 1 && <ScrollButtons row={row} step={280} labels={[t("home.previousPartners"), t("home.nextPartners")]} />}
      </div>
      <div ref={attach} className="-m-1 flex snap-x scroll-px-1 gap-4 overflow-x-auto p-1 [scrollbar-width:none]" data-testid="partners-row">
        {ordered.map((p) => (
          <PartnerAvatar key={p.id} partner={p} />
        ))}
      </div>
    </section>
  );
}

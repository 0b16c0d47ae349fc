// The running version with an update check that only reports, and where the loader logos come from.
import { useEffect, useState } from "react";
import { LoaderCircleIcon, RefreshCwIcon } from "lucide-react";
import { Button, LoaderLogo } from "../../components/ui";
import { ApiClient } from "../../lib/api";
import { useTranslation } from "../../lib/i18n";
import { Updater } from "../../lib/updater";
import { BlockTitle, Hint, SettingRow } from "./SettingRow";

type Check = { status: "idle" | "checking" | "current" | "failed" } | { status: "found"; version: string };

// The marks drawn in the interface are simple shapes of this launcher's own, not the projects' artwork;
// each name is that of the project behind it.
export const LOGO_CREDITS = [
  ["Fabric", "FabricMC"],
  ["Quilt", "The Quilt Project"],
  ["NeoForge", "NeoForged"],
  ["Paper", "PaperMC"],
  ["Purpur", "PurpurMC"],
  ["Forge", "Forge"],
  ["OptiFine", "OptiFine"],
  ["Vanilla", "Mojang"],
] as const;

export function AboutSection() {
  const { t } = useTranslation();
  const [version, setVersion] = useState<string | null>(null);
  const [check, setCheck] = useState<Check>({ status: "idle" });

  useEffect(() => {
    let cancelled = false;
    ApiClient.appVersion().then(
      (v) => !cancelled && setVersion(v),
      () => !cancelled && setVersion(null),
    );
    return () => {
      cancelled = true;
    };
  }, []);

  const runCheck = () => {
    setCheck({ status: "checking" });
    Updater.check().then(
      (offer) => setCheck(offer ? { status: "found", version: offer.version } : { status: "current" }),
      () => setCheck({ status: "failed" }),
    );
  };

  const line =
    check.status === "current"
      ? t("settings.upToDate")
      : check.status === "found"
        ? t("settings.updateFound", { version: check.version })
        : check.status === "failed"
          ? t("settings.checkFailed")
          : "";

  return (
    <div className="space-y-4">
      <div>
        <SettingRow label={t("settings.version")} hint={t("settings.versionHint")}>
          <span dir="ltr" className="font-mono text-sm" data-testid="settings-version">
            {version ?? "—"}
          </span>
        </SettingRow>
        <div className="flex flex-wrap items-center gap-3">
          <Button
            size="sm"
            variant="outline"
            disabled={check.status === "checking"}
            onClick={runCheck}
            data-testid="settings-check"
          >
            {check.status === "checking" ? <LoaderCircleIcon className="animate-spin" /> : <RefreshCwIcon />}
            {t("settings.checkUpdates")}
          </Button>
          <span className="text-sm text-muted-foreground" role="status" data-testid="settings-check-status">
            {line}
          </span>
        </div>
      </div>
      <div className="space-y-3 border-t pt-4">
        <div className="space-y-1">
          <BlockTitle>{t("settings.logos")}</BlockTitle>
          <Hint>{t("settings.logosHint")}</Hint>
        </div>
        <ul className="space-y-2">
          {LOGO_CREDITS.map(([name, owner]) => (
            <li key={name} className="flex items-center gap-3">
              <LoaderLogo loader={name.toLowerCase()} className="size-8 rounded-lg" />
              <div className="min-w-0">
                <div className="text-sm font-medium">{name}</div>
                <div className="text-xs text-muted-foreground">
                  <bdi dir="ltr">{owner}</bdi>
                </div>
              </div>
            </li>
          ))}
        </ul>
        <Hint>{t("settings.noTerms")}</Hint>
      </div>
    </div>
  );
}

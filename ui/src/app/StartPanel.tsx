// Stands in the home view until the home page arrives: language, theme and the running build.
import { useEffect, useState } from "react";
import { ApiClient } from "../lib/api";
import { LANGUAGES, Trans, useLanguage, useTranslation } from "../lib/i18n";
import { THEMES, type ThemeChoice } from "../lib/theme";
import { cn } from "../lib/cn";
import { Button } from "../components/ui";
import { useFrame } from "./frame-state";

function choiceClass(active: boolean): string {
  return cn(
    "rounded-md border px-3 py-1.5 text-sm transition-colors",
    active ? "border-primary bg-primary text-primary-foreground" : "bg-secondary text-secondary-foreground hover:bg-accent",
  );
}

export function StartPanel({ theme, setTheme }: { theme: ThemeChoice; setTheme(t: ThemeChoice): void }) {
  const { t } = useTranslation();
  const { language, setLanguage } = useLanguage();
  const { setAccountsOpen } = useFrame();
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let cancelled = false;
    ApiClient.appVersion().then(
      (v) => !cancelled && setVersion(v),
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, []);

  return (
    <div className="flex items-start justify-center p-8">
    <section className="w-full max-w-lg space-y-6 rounded-xl border bg-card p-6 text-card-foreground">
      <div className="space-y-2">
        <h2 className="text-base font-semibold">{t("settings.language")}</h2>
        <p className="text-sm text-muted-foreground">{t("settings.languageHint")}</p>
        <div className="flex gap-2">
          {LANGUAGES.map((l) => (
            <button
              key={l.code}
              type="button"
              lang={l.code}
              data-testid={`lang-${l.code}`}
              aria-pressed={language === l.code}
              className={choiceClass(language === l.code)}
              onClick={() => setLanguage(l.code)}
            >
              {l.label}
            </button>
          ))}
        </div>
      </div>
      <div className="space-y-2">
        <h2 className="text-base font-semibold">{t("settings.theme")}</h2>
        <p className="text-sm text-muted-foreground">{t("settings.themeHint")}</p>
        <div className="flex gap-2">
          {THEMES.map((c) => (
            <button
              key={c}
              type="button"
              data-testid={`theme-${c}`}
              aria-pressed={theme === c}
              className={choiceClass(theme === c)}
              onClick={() => setTheme(c)}
            >
              {t(`settings.theme_${c}`)}
            </button>
          ))}
        </div>
      </div>
      <div className="space-y-2">
        <h2 className="text-base font-semibold">{t("accounts.title")}</h2>
        <p className="text-sm text-muted-foreground">{t("accounts.blurb")}</p>
        <Button variant="secondary" data-testid="manage-accounts" onClick={() => setAccountsOpen(true)}>
          {t("accounts.title")}
        </Button>
      </div>
      <div className="space-y-1">
        <h2 className="text-base font-semibold">{t("settings.env")}</h2>
        <p className="text-sm text-muted-foreground" data-testid="env-hint">
          <Trans i18nKey="settings.envHint" components={{ c: <code className="rounded bg-muted px-1" /> }} />
        </p>
      </div>
      <div className="space-y-1">
        <h2 className="text-base font-semibold">{t("settings.version")}</h2>
        <p className="text-sm text-muted-foreground" data-testid="version">
          {version === null ? t("settings.versionHint") : t("update.youHave", { version })}
        </p>
      </div>
    </section>
    </div>
  );
}

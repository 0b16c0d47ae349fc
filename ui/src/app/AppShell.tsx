// The frame of the interface. For now: the title bar with the wordmark and the theme button, and a
// panel with the language, theme and version, until the screens arrive.
import { useEffect, useState } from "react";
import { ApiClient } from "../lib/api";
import { trackAppStart } from "../lib/usage";
import { LANGUAGES, Trans, useLanguage, useTranslation } from "../lib/i18n";
import { THEMES, useTheme, type ThemeChoice } from "../lib/theme";
import { wordmark, WORDMARK_HEIGHT, WORDMARK_WIDTH } from "./wordmark";
import { SettingsButton } from "../screens/settings/SettingsButton";
import { UpdateDialog } from "../screens/update/UpdateDialog";

// The theme button steps dark, light, system, dark.
const NEXT_THEME: Record<ThemeChoice, ThemeChoice> = { dark: "light", light: "system", system: "dark" };

function choiceClass(active: boolean): string {
  return (
    "rounded-md border px-3 py-1.5 text-sm transition-colors " +
    (active ? "border-primary bg-primary text-primary-foreground" : "bg-secondary text-secondary-foreground hover:bg-accent")
  );
}

export function AppShell() {
  const { t } = useTranslation();
  const { theme, setTheme } = useTheme();
  const { language, setLanguage } = useLanguage();
  const [version, setVersion] = useState<string | null>(null);

  useEffect(trackAppStart, []);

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
    <div className="flex h-screen flex-col bg-background text-foreground">
      <header className="flex h-11 shrink-0 items-center justify-between gap-3 border-b px-4">
        <img
          src={wordmark}
          alt="Nuvra"
          width={WORDMARK_WIDTH}
          height={WORDMARK_HEIGHT}
          className="h-4 w-auto select-none"
          draggable={false}
          data-testid="wordmark"
        />
        <button
          type="button"
          data-testid="theme-button"
          className="rounded-md px-2 py-1 text-sm text-muted-foreground hover:bg-accent hover:text-accent-foreground"
          onClick={() => setTheme(NEXT_THEME[theme])}
        >
          {t("nav.theme", { theme })}
        </button>
        <SettingsButton theme={theme} setTheme={setTheme} />
      </header>
      <UpdateDialog />
      <main className="flex flex-1 items-start justify-center overflow-auto p-8">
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
      </main>
    </div>
  );
}

// Appearance and language: both take effect at once and are kept by the page, not in settings.json.
import { MonitorIcon, MoonIcon, SunIcon } from "lucide-react";
import { Button } from "../../components/ui";
import { LANGUAGES, useLanguage, useTranslation } from "../../lib/i18n";
import { THEMES, type ThemeChoice } from "../../lib/theme";
import { SettingRow } from "./SettingRow";

const THEME_ICONS = { light: SunIcon, dark: MoonIcon, system: MonitorIcon } as const;

export function GeneralSection({ theme, setTheme }: { theme: ThemeChoice; setTheme: (t: ThemeChoice) => void }) {
  const { t } = useTranslation();
  const { language, setLanguage } = useLanguage();
  return (
    <div className="divide-y">
      <SettingRow label={t("settings.theme")} hint={t("settings.themeHint")}>
        {THEMES.map((c) => {
          const Icon = THEME_ICONS[c];
          return (
            <Button
              key={c}
              size="sm"
              variant={theme === c ? "default" : "outline"}
              aria-pressed={theme === c}
              data-testid={`settings-theme-${c}`}
              onClick={() => setTheme(c)}
            >
              <Icon />
              {t(`settings.theme_${c}`)}
            </Button>
          );
        })}
      </SettingRow>
      <SettingRow label={t("settings.language")} hint={t("settings.languageHint")}>
        {LANGUAGES.map((l) => (
          <Button
            key={l.code}
            size="sm"
            lang={l.code}
            variant={language === l.code ? "default" : "outline"}
            aria-pressed={language === l.code}
            data-testid={`settings-lang-${l.code}`}
            onClick={() => setLanguage(l.code)}
          >
            {l.label}
          </Button>
        ))}
      </SettingRow>
    </div>
  );
}

// Default game options: what every launch uses unless an instance says otherwise.
import type { ReactNode } from "react";
import { Input, Separator, Slider, Switch } from "../../components/ui";
import { Trans, useTranslation } from "../../lib/i18n";
import type { Settings } from "../../lib/records";
import { BlockTitle, Hint, SettingRow } from "./SettingRow";
import { FALLBACK, wholeOr } from "./saving";

const MIN_MEMORY = 512;
const MEMORY_STEP = 256;
const ENV_PLACEHOLDER = "KEY=VALUE\nMESA_GL_VERSION_OVERRIDE=4.5";

type Change = (patch: Partial<Settings>) => void;

function Ltr({ children }: { children: ReactNode }) {
  return <span dir="ltr">{children}</span>;
}

export function GameSection({ settings, machineMb, change }: { settings: Settings; machineMb: number; change: Change }) {
  const { t } = useTranslation();
  const toggles = [
    ["fullscreen", "settings.fullscreen", "settings.fullscreenHint"],
    ["analytics", "settings.analytics", "settings.analyticsHint"],
    ["closeGameOnExit", "settings.closeOnExit", "settings.closeOnExitHint"],
  ] as const;
  const sizes = [
    ["width", "settings.width", "settings.widthHint"],
    ["height", "settings.height", "settings.heightHint"],
  ] as const;
  return (
    <div className="space-y-1">
      <div className="divide-y">
        {toggles.map(([key, label, hint]) => (
          <SettingRow key={key} label={t(label)} hint={t(hint)}>
            <Switch
              aria-label={t(label)}
              data-testid={`settings-${key}`}
              checked={settings[key]}
              onCheckedChange={(on) => change({ [key]: on })}
            />
          </SettingRow>
        ))}
        {sizes.map(([key, label, hint]) => (
          <SettingRow key={key} label={t(label)} hint={t(hint)}>
            <Input
              type="number"
              min={1}
              dir="ltr"
              aria-label={t(label)}
              data-testid={`settings-${key}`}
              className="w-28"
              value={settings[key]}
              onChange={(e) => change({ [key]: wholeOr(e.target.value, FALLBACK[key]) })}
            />
          </SettingRow>
        ))}
      </div>
      <Separator className="my-3" />
      <div className="space-y-3 py-2">
        <BlockTitle>{t("settings.memory")}</BlockTitle>
        <div className="flex items-start gap-4">
          <div className="flex-1 space-y-2 pt-2">
            <Slider
              data-testid="settings-memory-slider"
              aria-label={t("settings.memory")}
              min={MIN_MEMORY}
              max={machineMb}
              step={MEMORY_STEP}
              value={[Math.min(Math.max(settings.memoryMb, MIN_MEMORY), machineMb)]}
              onValueChange={([v]) => change({ memoryMb: v })}
            />
            <div className="flex justify-between text-xs text-muted-foreground">
              <Ltr>{MIN_MEMORY} MB</Ltr>
              <Ltr>{machineMb} MB</Ltr>
            </div>
          </div>
          <Input
            type="number"
            dir="ltr"
            aria-label={t("settings.memory")}
            data-testid="settings-memoryMb"
            className="w-28"
            value={settings.memoryMb}
            onChange={(e) => change({ memoryMb: wholeOr(e.target.value, FALLBACK.memoryMb) })}
          />
        </div>
        <Hint>{t("settings.memoryHint")}</Hint>
      </div>
      <div className="space-y-2 py-2">
        <BlockTitle>{t("settings.javaArgs")}</BlockTitle>
        <Input
          dir="ltr"
          aria-label={t("settings.javaArgs")}
          data-testid="settings-javaArgs"
          placeholder={t("settings.javaArgsPlaceholder")}
          value={settings.javaArgs}
          onChange={(e) => change({ javaArgs: e.target.value })}
        />
        <Hint>{t("settings.javaArgsHint")}</Hint>
      </div>
      <div className="space-y-2 py-2">
        <BlockTitle>{t("settings.env")}</BlockTitle>
        <textarea
          dir="ltr"
          aria-label={t("settings.env")}
          data-testid="settings-envVars"
          placeholder={ENV_PLACEHOLDER}
          value={settings.envVars}
          onChange={(e) => change({ envVars: e.target.value })}
          className="min-h-24 w-full rounded-2xl border border-transparent bg-input/50 px-3 py-2 font-mono text-sm outline-none placeholder:text-muted-foreground focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-focus-halo"
        />
        <Hint>
          <Trans i18nKey="settings.envHint" components={{ c: <code className="rounded bg-muted px-1" /> }} />
        </Hint>
      </div>
    </div>
  );
}

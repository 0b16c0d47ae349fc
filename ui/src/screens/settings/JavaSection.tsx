// Java installations: one executable per Java major the game publisher ships a runtime for.
import { useEffect, useRef, useState } from "react";
import { CheckIcon, DownloadIcon, FolderOpenIcon, LoaderCircleIcon, SearchIcon, XIcon } from "lucide-react";
import { Button, Input } from "../../components/ui";
import { ApiClient } from "../../lib/api";
import { useTranslation } from "../../lib/i18n";
import type { JavaSummary, Settings } from "../../lib/records";
import { Hint } from "./SettingRow";

export const JAVA_MAJORS = [25, 21, 17, 8] as const;

// Typed paths are probed this long after the last keystroke, so a half-typed path is never run.
export const PROBE_DELAY_MS = 500;

type Verdict = "probing" | { java: JavaSummary | null } | null;

export function JavaMajorRow({
  major,
  value,
  detected,
  onChange,
  onInstalled,
}: {
  major: number;
  value: string;
  detected?: JavaSummary;
  onChange: (path: string) => void;
  onInstalled: () => void;
}) {
  const { t } = useTranslation();
  const [verdict, setVerdict] = useState<Verdict>(null);
  const [installing, setInstalling] = useState(false);
  // Whether the value came from the keyboard: typing waits for a pause, the buttons probe at once.
  const typed = useRef(false);

  useEffect(() => {
    if (!value) {
      setVerdict(null);
      return;
    }
    // Only an absolute path names one program; anything else is not run at all.
    if (!value.startsWith("/")) {
      setVerdict({ java: null });
      return;
    }
    setVerdict("probing");
    let cancelled = false;
    const timer = setTimeout(
      () => {
        ApiClient.probeJava(value).then(
          (java) => !cancelled && setVerdict({ java }),
          () => !cancelled && setVerdict({ java: null }),
        );
      },
      typed.current ? PROBE_DELAY_MS : 0,
    );
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [value]);

  const choose = (path: string) => {
    typed.current = false;
    onChange(path);
  };

  const install = () => {
    setInstalling(true);
    ApiClient.provisionJava(major)
      .then((java) => {
        choose(java.path);
        onInstalled();
      })
      .catch(() => {})
      .finally(() => setInstalling(false));
  };

  return (
    <div className="space-y-2 py-3" data-testid={`java-row-${major}`}>
      <div className="text-sm font-medium">{t("settings.javaLocation", { major })}</div>
      <div className="flex items-center gap-2">
        <Input
          dir="ltr"
          className="flex-1 font-mono"
          aria-label={t("settings.javaLocation", { major })}
          data-testid={`java-path-${major}`}
          placeholder={detected?.path ?? t("settings.javaPathPlaceholder")}
          value={value}
          onChange={(e) => {
            typed.current = true;
            onChange(e.target.value);
          }}
        />
        <VerdictIcon major={major} value={value} detected={detected} verdict={verdict} />
      </div>
      <div className="flex flex-wrap gap-2">
        <Button size="sm" variant="outline" disabled={installing} onClick={install} data-testid={`java-install-${major}`}>
          {installing ? <LoaderCircleIcon className="animate-spin" /> : <DownloadIcon />}
          {installing ? t("settings.installing") : t("settings.installRecommended")}
        </Button>
        <Button
          size="sm"
          variant="outline"
          disabled={!detected}
          onClick={() => detected && choose(detected.path)}
          data-testid={`java-detect-${major}`}
        >
          <SearchIcon />
          {t("settings.detect")}
        </Button>
        <span title={t("settings.browseSoon")}>
          <Button size="sm" variant="outline" disabled>
            <FolderOpenIcon />
            {t("settings.browse")}
          </Button>
        </span>
      </div>
    </div>
  );
}

function VerdictIcon({
  major,
  value,
  detected,
  verdict,
}: {
  major: number;
  value: string;
  detected?: JavaSummary;
  verdict: Verdict;
}) {
  const { t } = useTranslation();
  let good: boolean;
  let tip: string;
  if (!value) {
    good = !!detected;
    tip = detected ? t("settings.foundAt", { path: detected.path }) : t("settings.notInstalled");
  } else if (verdict === "probing" || verdict === null) {
    return (
      <span data-testid={`java-verdict-${major}`} data-verdict="probing" className="flex size-6 items-center justify-center">
        <LoaderCircleIcon className="size-4 animate-spin text-muted-foreground" />
      </span>
    );
  } else if (verdict.java && verdict.java.major === major) {
    good = true;
    tip = verdict.java.banner;
  } else {
    good = false;
    tip = verdict.java ? t("settings.wrongJava", { major: verdict.java.major }) : t("settings.doesNotRun");
  }
  const Icon = good ? CheckIcon : XIcon;
  return (
    <span
      role="img"
      title={tip}
      aria-label={tip}
      data-testid={`java-verdict-${major}`}
      data-verdict={good ? "good" : "bad"}
      className="flex size-6 items-center justify-center"
    >
      <Icon className={good ? "size-4 text-primary" : "size-4 text-destructive"} />
    </span>
  );
}

export function JavaSection({
  settings,
  javas,
  change,
  onJavaChanged,
}: {
  settings: Settings;
  javas: JavaSummary[];
  change: (patch: (s: Settings) => Partial<Settings>) => void;
  onJavaChanged: () => void;
}) {
  const { t } = useTranslation();
  return (
    <div>
      <div className="divide-y">
        {JAVA_MAJORS.map((major) => (
          <JavaMajorRow
            key={major}
            major={major}
            value={settings.javaPaths[String(major)] ?? ""}
            detected={javas.find((j) => j.major === major)}
            onChange={(path) => change((s) => ({ javaPaths: { ...s.javaPaths, [String(major)]: path } }))}
            onInstalled={onJavaChanged}
          />
        ))}
      </div>
      <Hint>{t("settings.javaHint")}</Hint>
    </div>
  );
}

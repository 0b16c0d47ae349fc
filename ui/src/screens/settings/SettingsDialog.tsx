// The settings dialog: sections in a navigation pane, every change saved the moment it is made.
import { useEffect, useRef, useState } from "react";
import { CoffeeIcon, Gamepad2Icon, HardDriveIcon, InfoIcon, PaletteIcon, type LucideIcon } from "lucide-react";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "../../components/ui";
import { ApiClient } from "../../lib/api";
import { cn } from "../../lib/cn";
import { useTranslation } from "../../lib/i18n";
import type { JavaSummary, Settings, StoreStats } from "../../lib/records";
import { errorText } from "../../lib/shell";
import type { ThemeChoice } from "../../lib/theme";
import { AboutSection } from "./AboutSection";
import { GameSection } from "./GameSection";
import { GeneralSection } from "./GeneralSection";
import { JavaSection } from "./JavaSection";
import { saveQueue } from "./saving";
import { StorageSection } from "./StorageSection";

export type SectionId = "general" | "game" | "java" | "storage" | "about";

export const SECTIONS: { id: SectionId; group: string; icon: LucideIcon }[] = [
  { id: "general", group: "settings.groupDisplay", icon: PaletteIcon },
  { id: "game", group: "settings.groupInstances", icon: Gamepad2Icon },
  { id: "java", group: "settings.groupInstances", icon: CoffeeIcon },
  { id: "storage", group: "settings.groupInstances", icon: HardDriveIcon },
  { id: "about", group: "settings.groupAbout", icon: InfoIcon },
];

// Groups in the order of their first section.
const GROUPS = [...new Set(SECTIONS.map((s) => s.group))];

// The machine's memory until the native side has said.
const DEFAULT_MACHINE_MB = 8192;

export interface SettingsDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  theme: ThemeChoice;
  setTheme: (t: ThemeChoice) => void;
  store: StoreStats | null;
  javas: JavaSummary[];
  onJavaChanged: () => void;
}

type Patch = Partial<Settings> | ((s: Settings) => Partial<Settings>);

export function SettingsDialog({ open, onOpenChange, theme, setTheme, store, javas, onJavaChanged }: SettingsDialogProps) {
  const { t } = useTranslation();
  const [section, setSection] = useState<SectionId>("general");
  const [settings, setSettings] = useState<Settings | null>(null);
  const [machineMb, setMachineMb] = useState(DEFAULT_MACHINE_MB);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  // The record as last merged; changes between two renders build on each other.
  const current = useRef<Settings | null>(null);
  const queue = useRef<ReturnType<typeof saveQueue> | null>(null);
  queue.current ??= saveQueue(ApiClient.saveSettings, setSaveError);

  useEffect(() => {
    if (!open) return;
    let cancelled = false;
    setLoadError(null);
    setSaveError(null);
    ApiClient.getSettings().then(
      (s) => {
        if (cancelled) return;
        current.current = s;
        setSettings(s);
      },
      (e) => !cancelled && setLoadError(errorText(e)),
    );
    ApiClient.systemMemoryMb().then(
      (mb) => !cancelled && setMachineMb(mb),
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, [open]);

  const change = (patch: Patch) => {
    const base = current.current;
    if (!base) return;
    const next = { ...base, ...(typeof patch === "function" ? patch(base) : patch) };
    current.current = next;
    setSettings(next);
    queue.current!.push(next);
  };

  const error = loadError ?? saveError;

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        data-testid="settings-dialog"
        className="flex h-[34rem] max-h-[90vh] flex-col gap-0 overflow-hidden p-0 sm:max-w-[48rem]"
      >
        <div className="flex h-14 shrink-0 items-center border-b px-5">
          <DialogTitle>{t("settings.title")}</DialogTitle>
          <DialogDescription className="sr-only">{t(`settings.${section}`)}</DialogDescription>
        </div>
        <div className="flex min-h-0 flex-1">
          <nav className="w-56 shrink-0 space-y-4 overflow-y-auto border-e p-3">
            {GROUPS.map((group) => (
              <div key={group} className="space-y-1">
                <div className="px-2 text-xs font-medium tracking-wide text-muted-foreground uppercase">{t(group)}</div>
                {SECTIONS.filter((s) => s.group === group).map(({ id, icon: Icon }) => (
                  <button
                    key={id}
                    type="button"
                    data-testid={`settings-section-${id}`}
                    aria-current={section === id ? "page" : undefined}
                    onClick={() => setSection(id)}
                    className={cn(
                      "flex w-full cursor-pointer items-center gap-2 rounded-xl px-2 py-1.5 text-start text-sm transition-colors outline-none",
                      "focus-visible:ring-[3px] focus-visible:ring-focus-halo [&_svg]:size-4 [&_svg]:shrink-0",
                      section === id ? "bg-secondary font-medium text-foreground" : "text-muted-foreground hover:bg-muted hover:text-foreground",
                    )}
                  >
                    <Icon />
                    {t(`settings.${id}`)}
                  </button>
                ))}
              </div>
            ))}
          </nav>
          {/* A bar that is always there: a section that does not fill the pane stands where a long one does. */}
          <div className="min-w-0 flex-1 overflow-y-scroll px-5 py-3" data-testid="settings-pane">
            {error && (
              <p dir="auto" role="alert" data-testid="settings-error" className="mb-3 rounded-xl bg-destructive/10 px-3 py-2 text-sm break-words text-destructive">
                {error}
              </p>
            )}
            {section === "general" && <GeneralSection theme={theme} setTheme={setTheme} />}
            {section === "game" && settings && <GameSection settings={settings} machineMb={machineMb} change={change} />}
            {section === "java" && settings && (
              <JavaSection settings={settings} javas={javas} change={change} onJavaChanged={onJavaChanged} />
            )}
            {section === "storage" && <StorageSection store={store} />}
            {section === "about" && <AboutSection />}
          </div>
        </div>
      </DialogContent>
    </Dialog>
  );
}

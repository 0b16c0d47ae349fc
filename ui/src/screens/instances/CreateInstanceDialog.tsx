import { useEffect, useMemo, useState } from "react";
import { ArrowLeftIcon, BlocksIcon, BoxesIcon, Loader2Icon, PackageOpenIcon, type LucideIcon } from "lucide-react";
import {
  Badge,
  Button,
  Checkbox,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  Input,
  Label,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  loaderName,
} from "../../components/ui";
import { ApiClient } from "../../lib/api";
import { cn } from "../../lib/cn";
import { useTranslation } from "../../lib/i18n";
import type { Instance, VersionSummary } from "../../lib/records";

export interface CreateInstanceDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  versions: readonly VersionSummary[];
  onCreated: (instance: Instance) => void;
  presetGame?: string | null;
  presetLoader?: string | null;
}

export const CREATE_LOADERS = ["vanilla", "fabric", "quilt", "forge", "neoforge", "optifine"] as const;

type BuildsStatus = "idle" | "loading" | "ready" | "none" | "failed";

// "Fabric 1.21.4"; "Vanilla" while no game is chosen.
export function defaultInstanceName(loader: string, game: string): string {
  return `${loaderName(loader)} ${game}`.trim();
}

// The versions the game select offers: releases only when asked, and only the supported ones when the
// loader named any (an empty or failed support list filters nothing).
export function shownVersions(
  versions: readonly VersionSummary[],
  releasesOnly: boolean,
  supported: readonly string[] | null,
): VersionSummary[] {
  const ids = supported && supported.length > 0 ? new Set(supported) : null;
  return versions.filter((v) => (!releasesOnly || v.type === "release") && (!ids || ids.has(v.id)));
}

const listBox = "max-h-[18rem]";

function OptionRow({
  icon: Icon,
  title,
  body,
  onClick,
  soon,
}: {
  icon: LucideIcon;
  title: string;
  body: string;
  onClick?: () => void;
  soon?: string;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={!onClick}
      aria-disabled={!onClick}
      className={cn(
        "flex w-full items-center gap-3 rounded-2xl border p-3 text-start transition-colors outline-none focus-visible:ring-[3px] focus-visible:ring-focus-halo",
        // An option that is not there yet is dimmed, all but its badge, which stays readable. Its
        // texts take the full foreground colour, and the fade is no deeper than 60 %: in the light
        // theme no colour reads at 4.5:1 under a deeper one.
        onClick ? "cursor-pointer hover:bg-muted" : "[&_[data-dim]]:opacity-60",
      )}
    >
      <Icon className="size-5 shrink-0 text-muted-foreground" data-dim />
      <span className="min-w-0 flex-1">
        <span className="flex items-center gap-2 font-medium">
          <span data-dim>{title}</span>
          {soon && (
            <Badge variant="secondary" data-testid="soon-badge">
              {soon}
            </Badge>
          )}
        </span>
        <span className={cn("block text-xs", onClick ? "text-muted-foreground" : "text-foreground")} data-dim>
          {body}
        </span>
      </span>
    </button>
  );
}

export function CreateInstanceDialog({
  open,
  onOpenChange,
  versions,
  onCreated,
  presetGame,
  presetLoader,
}: CreateInstanceDialogProps) {
  const { t } = useTranslation();
  const [step, setStep] = useState<"choose" | "custom">("choose");
  const [name, setName] = useState("");
  const [loader, setLoader] = useState<string>("vanilla");
  const [game, setGame] = useState("");
  const [builds, setBuilds] = useState<string[]>([]);
  const [build, setBuild] = useState<string | null>(null);
  const [buildsStatus, setBuildsStatus] = useState<BuildsStatus>("idle");
  const [buildsError, setBuildsError] = useState<string | null>(null);
  const [releasesOnly, setReleasesOnly] = useState(true);
  const [supported, setSupported] = useState<string[] | null>(null);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Each opening, and each change of the versions or presets while open, starts again from the presets
  // (a server join gives them) or from the first release. Done while rendering, so that no lookup runs
  // for the inputs of an earlier opening.
  const [opened, setOpened] = useState<readonly unknown[] | null>(null);
  const inputs = [versions, presetGame, presetLoader] as const;
  if (!open && opened !== null) setOpened(null);
  if (open && (opened === null || inputs.some((v, i) => v !== opened[i]))) {
    setOpened(inputs);
    setError(null);
    setName("");
    setStep(presetGame ? "custom" : "choose");
    setLoader(presetLoader || "vanilla");
    setReleasesOnly(!presetGame || versions.find((v) => v.id === presetGame)?.type === "release");
    setGame(presetGame || versions.find((v) => v.type === "release")?.id || versions[0]?.id || "");
  }

  useEffect(() => {
    setSupported(null);
    if (!open) return;
    if (loader === "vanilla") {
      setSupported([]);
      return;
    }
    let cancelled = false;
    ApiClient.loaderGameVersions(loader).then(
      (ids) => !cancelled && setSupported(ids),
      () => !cancelled && setSupported([]),
    );
    return () => {
      cancelled = true;
    };
  }, [loader, open]);

  const shown = useMemo(() => shownVersions(versions, releasesOnly, supported), [versions, releasesOnly, supported]);
  useEffect(() => {
    if (shown.length > 0 && !shown.some((v) => v.id === game)) setGame(shown[0].id);
  }, [shown, game]);

  useEffect(() => {
    setBuilds([]);
    setBuild(null);
    setBuildsError(null);
    if (!open || loader === "vanilla" || !game) {
      setBuildsStatus("idle");
      return;
    }
    setBuildsStatus("loading");
    let cancelled = false;
    ApiClient.listLoaders(loader, game).then(
      (list) => {
        if (cancelled) return;
        setBuilds(list);
        setBuild(list[0] ?? null);
        setBuildsStatus(list.length > 0 ? "ready" : "none");
      },
      (e: string) => {
        if (cancelled) return;
        setBuildsStatus("failed");
        setBuildsError(e);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [loader, game, open]);

  const fallbackName = defaultInstanceName(loader, game);
  const display = loaderName(loader);
  const canCreate = !creating && game !== "" && (loader === "vanilla" || build !== null);

  async function create() {
    setError(null);
    setCreating(true);
    try {
      const instance = await ApiClient.createInstance(
        name.trim() || fallbackName,
        game,
        loader,
        loader === "vanilla" ? null : build,
      );
      onCreated(instance);
      onOpenChange(false);
    } catch (e) {
      setError(String(e));
    } finally {
      setCreating(false);
    }
  }

  const filtering = supported !== null && supported.length > 0;

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="sm:max-w-[32rem]" data-testid="create-dialog" data-step={step}>
        {step === "choose" ? (
          <>
            <DialogHeader>
              <DialogTitle>{t("create.title")}</DialogTitle>
              <DialogDescription>{t("create.chooseKind")}</DialogDescription>
            </DialogHeader>
            <div className="space-y-2">
              <OptionRow
                icon={BlocksIcon}
                title={t("create.custom")}
                body={t("create.customBody")}
                onClick={() => setStep("custom")}
              />
              {(["modpack", "import"] as const).map((k) => (
                <OptionRow
                  key={k}
                  icon={k === "modpack" ? BoxesIcon : PackageOpenIcon}
                  title={t(`create.${k}`)}
                  body={t(`create.${k}Body`)}
                  soon={t("home.soon")}
                />
              ))}
            </div>
            <p className="text-xs text-muted-foreground">{t("create.blurb")}</p>
          </>
        ) : (
          <>
            <DialogHeader>
              <div className="flex items-center gap-2">
                <Button
                  variant="ghost"
                  size="icon-sm"
                  aria-label={t("common.back")}
                  onClick={() => setStep("choose")}
                  data-testid="create-back"
                >
                  <ArrowLeftIcon className="rtl:-scale-x-100" />
                </Button>
                <DialogTitle>{t("create.custom")}</DialogTitle>
              </div>
              <DialogDescription>{t("create.customHint")}</DialogDescription>
            </DialogHeader>
            <div className="space-y-4">
              <div className="space-y-2">
                <Label htmlFor="create-name">{t("create.name")}</Label>
                <Input
                  id="create-name"
                  data-testid="create-name"
                  value={name}
                  placeholder={fallbackName}
                  onChange={(e) => setName(e.target.value)}
                />
              </div>
              <div className="space-y-2">
                <Label>{t("create.loader")}</Label>
                <Select value={loader} onValueChange={setLoader}>
                  <SelectTrigger className="w-full" data-testid="create-loader" aria-label={t("create.loader")}>
                    <SelectValue>{(v: string) => loaderName(v)}</SelectValue>
                  </SelectTrigger>
                  <SelectContent>
                    {CREATE_LOADERS.map((k) => (
                      <SelectItem key={k} value={k}>
                        {loaderName(k)}
                      </SelectItem>
                    ))}
                  </SelectContent>
                </Select>
              </div>
              <div className="space-y-2">
                <div className="flex items-center justify-between gap-2">
                  <Label>
                    {t("create.gameVersion")}
                    {filtering && (
                      <span className="font-normal text-muted-foreground" data-testid="create-supported">
                        {" "}
                        {t("create.supportedBy", { count: shown.length, loader: display })}
                      </span>
                    )}
                  </Label>
                  <Label className="text-xs font-normal">
                    <Checkbox
                      checked={releasesOnly}
                      onCheckedChange={(v) => setReleasesOnly(v === true)}
                      data-testid="create-releases-only"
                    />
                    {t("create.releasesOnly")}
                  </Label>
                </div>
                {supported === null ? (
                  <p className="flex items-center gap-2 text-xs text-muted-foreground" data-testid="create-checking">
                    <Loader2Icon className="size-3.5 animate-spin" />
                    {t("create.checkingSupport", { loader: display })}
                  </p>
                ) : shown.length === 0 ? (
                  <p className="text-xs text-muted-foreground" data-testid="create-no-versions">
                    {releasesOnly ? t("create.noReleases", { loader: display }) : t("create.noVersions", { loader: display })}
                  </p>
                ) : (
                  <Select value={game} onValueChange={setGame}>
                    <SelectTrigger className="w-full" data-testid="create-game" aria-label={t("create.gameVersion")}>
                      <SelectValue />
                    </SelectTrigger>
                    <SelectContent className={listBox}>
                      {shown.map((v) => (
                        <SelectItem key={v.id} value={v.id}>
                          {v.type === "release" ? v.id : `${v.id} (${v.type})`}
                        </SelectItem>
                      ))}
                    </SelectContent>
                  </Select>
                )}
              </div>
              {loader !== "vanilla" && (
                <div className="space-y-2">
                  <Label>
                    {t("create.loaderVersion", { loader: display })}
                    {builds.length > 0 && (
                      <span className="font-normal text-muted-foreground">
                        {" "}
                        {t("create.available", { count: builds.length })}
                      </span>
                    )}
                  </Label>
                  {buildsStatus === "loading" ? (
                    <p className="text-xs text-muted-foreground" data-testid="create-builds-loading">
                      {t("create.lookingUp", { game })}
                    </p>
                  ) : buildsStatus === "none" ? (
                    <p className="text-xs text-muted-foreground" data-testid="create-no-builds">
                      {t("create.noBuilds", { loader: display, game })}
                    </p>
                  ) : buildsStatus === "failed" ? (
                    <p dir="auto" className="text-xs text-destructive" data-testid="create-builds-failed">
                      {t("create.buildsFailed", { loader: display, error: buildsError })}
                    </p>
                  ) : (
                    <Select value={build ?? undefined} onValueChange={setBuild}>
                      <SelectTrigger className="w-full" data-testid="create-build" aria-label={t("create.loaderVersion", { loader: display })}>
                        <SelectValue />
                      </SelectTrigger>
                      <SelectContent className={listBox}>
                        {builds.map((b, i) => (
                          <SelectItem key={b} value={b}>
                            {i === 0 ? `${b} ${t("create.newest")}` : b}
                          </SelectItem>
                        ))}
                      </SelectContent>
                    </Select>
                  )}
                </div>
              )}
              {error && (
                <p dir="auto" className="text-sm whitespace-pre-line text-destructive" data-testid="create-error">
                  {error}
                </p>
              )}
            </div>
            <DialogFooter>
              <Button variant="ghost" onClick={() => onOpenChange(false)} data-testid="create-cancel">
                {t("common.cancel")}
              </Button>
              <Button disabled={!canCreate} onClick={() => void create()} data-testid="create-submit">
                {creating ? t("create.creating") : t("create.submit")}
              </Button>
            </DialogFooter>
          </>
        )}
      </DialogContent>
    </Dialog>
  );
}

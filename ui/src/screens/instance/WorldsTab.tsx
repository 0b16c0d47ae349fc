// The instance's worlds and, for one chosen world, its datapacks: switches, removal, imports from the
// file dialog or dropped on the window, the instance's own datapacks to add, and the browser.
import { useEffect, useRef, useState } from "react";
import {
  ArrowLeftIcon,
  BracesIcon,
  CompassIcon,
  FolderOpenIcon,
  GlobeIcon,
  Loader2Icon,
  RefreshCwIcon,
  Trash2Icon,
  UploadIcon,
} from "lucide-react";
import { Button, Switch } from "../../components/ui";
import { ApiClient, formatBytes } from "../../lib/api";
import { cn } from "../../lib/cn";
import { useTranslation } from "../../lib/i18n";
import { onDragDrop, openFiles } from "../../lib/platform";
import type { Instance, Installed, WorldSummary } from "../../lib/records";
import { errorText } from "../../lib/shell";
import { withoutDisabled } from "./format";
import { projectsOf, type ProjectInfo } from "./kinds";
import { EmptyState, IconTile, LoadingBox } from "./parts";
import { useLatest } from "./useLatest";

export interface WorldsTabProps {
  instance: Instance;
  onBrowse: (world: string) => void;
}

export const DATAPACK_FILTER = { name: "Minecraft datapacks", extensions: ["zip"] };

export const isZip = (path: string) => path.toLowerCase().endsWith(".zip");

export function WorldsTab({ instance, onBrowse }: WorldsTabProps) {
  const { t } = useTranslation();
  const [worlds, setWorlds] = useState<WorldSummary[]>([]);
  const [chosen, setChosen] = useState<string | null>(null);
  const [worldPacks, setWorldPacks] = useState<Installed[]>([]);
  const [available, setAvailable] = useState<Installed[]>([]);
  const [projects, setProjects] = useState<Record<string, ProjectInfo>>({});
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [highlight, setHighlight] = useState(false);
  const beginWorlds = useLatest();
  const beginPacks = useLatest();
  const chosenRef = useRef(chosen);
  chosenRef.current = chosen;
  // Imports run one after another, also those of a drop that comes while one runs.
  const imports = useRef<Promise<void>>(Promise.resolve());
  const id = instance.id;

  async function loadWorlds() {
    const current = beginWorlds();
    setLoading(true);
    try {
      const list = await ApiClient.listWorlds(id);
      if (current()) setWorlds(list);
    } catch (e) {
      if (current()) setError(errorText(e));
    } finally {
      if (current()) setLoading(false);
    }
  }

  // The datapacks of the world chosen now.
  async function loadPacks() {
    const current = beginPacks();
    const world = chosenRef.current;
    if (!world) {
      setWorldPacks([]);
      return;
    }
    try {
      const [inWorld, own] = await Promise.all([
        ApiClient.worldDatapacks(id, world),
        ApiClient.modrinthInstalled(id, "datapack"),
      ]);
      if (!current()) return;
      const offered = own.filter((p) => !inWorld.some((w) => w.filename === p.filename));
      setWorldPacks(inWorld);
      setAvailable(offered);
      const p = await projectsOf([...inWorld, ...offered]).catch(() => ({}));
      if (current()) setProjects(p);
    } catch (e) {
      if (current()) setError(errorText(e));
    }
  }

  useEffect(() => {
    void loadWorlds();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  useEffect(() => {
    void loadPacks();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, chosen]);

  async function act(key: string, run: () => Promise<unknown>, worldsToo: boolean) {
    setError(null);
    setBusy(key);
    try {
      await run();
      await loadPacks();
      if (worldsToo) await loadWorlds();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  }

  // One file after another into `world`; the first failure stops the rest.
  function importPaths(world: string | null, paths: string[]) {
    if (!world || paths.length === 0) return;
    imports.current = imports.current.then(async () => {
      setError(null);
      setBusy("import");
      for (const source of paths) {
        try {
          await ApiClient.importWorldDatapack(id, world, source);
        } catch (e) {
          setError(errorText(e));
          break;
        }
      }
      await loadPacks();
      await loadWorlds();
      setHighlight(false);
      setBusy(null);
    });
  }

  useEffect(() => {
    if (!chosen) return;
    const sub = onDragDrop((e) => {
      if (e.type === "enter") setHighlight(true);
      else if (e.type === "leave") setHighlight(false);
      else if (e.type === "drop") {
        const zips = e.paths.filter(isZip);
        if (zips.length === 0) setHighlight(false);
        else importPaths(chosen, zips);
      }
    });
    return () => void sub.then((off) => off());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chosen]);

  async function pickFiles() {
    try {
      const paths = await openFiles({ multiple: true, directory: false, title: t("worlds.import"), filters: [DATAPACK_FILTER] });
      if (paths) importPaths(chosenRef.current, paths);
    } catch (e) {
      setError(errorText(e));
    }
  }

  if (loading) {
    return <LoadingBox text={t("worlds.loading")} testId="worlds-loading" />;
  }

  const errorLine = error && (
    <p dir="auto" className="text-sm break-words text-destructive" data-testid="worlds-error">
      {error}
    </p>
  );

  const world = chosen ? worlds.find((w) => w.id === chosen) : undefined;
  if (!chosen) {
    return (
      <div className="space-y-3" data-testid="worlds-tab">
        <div className="flex items-center justify-between gap-2">
          <p className="text-sm text-muted-foreground">{t("worlds.choose")}</p>
          <Button size="sm" variant="ghost" onClick={() => void loadWorlds()} data-testid="worlds-refresh">
            <RefreshCwIcon />
            {t("content.refresh")}
          </Button>
        </div>
        {errorLine}
        {worlds.length === 0 ? (
          <EmptyState Icon={GlobeIcon} testId="worlds-empty">
            <p className="text-sm text-muted-foreground">{t("instance.noWorlds")}</p>
          </EmptyState>
        ) : (
          <div className="grid gap-3 min-[40rem]:grid-cols-2">
            {worlds.map((w) => (
              <button
                key={w.id}
                type="button"
                disabled={!w.supports_datapacks}
                onClick={() => setChosen(w.id)}
                // Faded no deeper than 60 %: under a deeper fade no text reads at 4.5:1 in the light theme.
                className={cn(
                  "flex min-w-0 cursor-pointer items-center gap-3 rounded-2xl border p-3 text-start transition-colors hover:bg-muted/40 disabled:cursor-default disabled:opacity-60 disabled:hover:bg-transparent",
                )}
                data-testid="world"
                data-world={w.id}
              >
                <IconTile src={w.icon_data_url} Icon={GlobeIcon} large pixelated />
                <span className="min-w-0">
                  <span dir="auto" className="text-layout-start block truncate font-medium">{w.name}</span>
                  {/* Faded, the line takes the full foreground colour, so it still reads at 4.5:1. */}
                  <span className={cn("block truncate text-xs", w.supports_datapacks ? "text-muted-foreground" : "text-foreground")}>
                    <bdi dir="ltr">Minecraft {w.game}</bdi>
                    {" · "}
                    {w.supports_datapacks ? t("worlds.packCount", { count: w.datapack_count }) : t("worlds.unsupported")}
                  </span>
                </span>
              </button>
            ))}
          </div>
        )}
      </div>
    );
  }

  return (
    <div className="space-y-3" data-testid="world-view" data-world={chosen}>
      <div className="flex flex-wrap items-center gap-2">
        <Button variant="ghost" size="sm" onClick={() => setChosen(null)} data-testid="world-back">
          <ArrowLeftIcon className="rtl:-scale-x-100" />
          <bdi>{world?.id ?? chosen}</bdi>
        </Button>
        <div className="ms-auto flex flex-wrap gap-2">
          <Button
            variant="outline"
            size="sm"
            onClick={() => void ApiClient.openWorldDatapacks(id, chosen).catch(() => {})}
            data-testid="world-open-folder"
          >
            <FolderOpenIcon />
            {t("content.openFolder")}
          </Button>
          <Button
            variant="outline"
            size="sm"
            disabled={busy === "import"}
            onClick={() => void pickFiles()}
            data-testid="world-import"
          >
            {busy === "import" ? <Loader2Icon className="animate-spin" /> : <UploadIcon />}
            {t("worlds.import")}
          </Button>
          <Button size="sm" onClick={() => onBrowse(chosen)} data-testid="world-browse">
            <CompassIcon />
            {t("worlds.browseDatapacks")}
          </Button>
        </div>
      </div>
      <div
        className={cn(
          "rounded-2xl border-2 border-dashed p-5 text-center text-sm text-muted-foreground transition-colors",
          highlight && "border-primary bg-primary/10 text-primary",
        )}
        data-testid="world-drop"
        data-active={highlight}
      >
        {t(highlight ? "worlds.dropNow" : "worlds.dropHint")}
      </div>
      {errorLine}
      {available.length > 0 && (
        <section className="space-y-2" data-testid="world-available">
          <h3 className="text-xs font-semibold text-muted-foreground">{t("worlds.available")}</h3>
          {available.map((p) => (
            <div key={p.filename} className="flex items-center gap-3 rounded-2xl border p-3" data-testid="world-offer" data-file={p.filename}>
              <IconTile src={p.project_id ? projects[p.project_id]?.icon_url : null} Icon={BracesIcon} />
              <span className="min-w-0 flex-1 truncate">
                {(p.project_id && projects[p.project_id]?.title) || p.filename}
              </span>
              <Button
                variant="outline"
                size="sm"
                disabled={busy === `stage:${p.filename}`}
                onClick={() => void act(`stage:${p.filename}`, () => ApiClient.activateStagedDatapack(id, chosen, p.filename), true)}
                data-testid="world-activate"
              >
                {t("worlds.activate")}
              </Button>
            </div>
          ))}
        </section>
      )}
      {worldPacks.length === 0 ? (
        <EmptyState Icon={BracesIcon} testId="world-packs-empty">
          <p className="text-sm text-muted-foreground">{t("worlds.noDatapacks")}</p>
          <Button size="sm" onClick={() => onBrowse(chosen)}>
            <CompassIcon />
            {t("worlds.browseDatapacks")}
          </Button>
        </EmptyState>
      ) : (
        <div className="divide-y rounded-2xl border">
          {worldPacks.map((p) => {
            const project = p.project_id ? projects[p.project_id] : undefined;
            return (
              <div key={p.filename} className="flex items-center gap-3 p-3" data-testid="world-pack" data-file={p.filename}>
                <IconTile src={project?.icon_url} Icon={BracesIcon} />
                <div className="min-w-0 flex-1">
                  <p className={cn("truncate font-medium", !p.enabled && "text-muted-foreground line-through")}>
                    {project?.title ?? withoutDisabled(p.filename)}
                  </p>
                  <p className="truncate text-xs text-muted-foreground">
                    <bdi dir="ltr">{p.version_number ?? formatBytes(p.size)}</bdi>
                    {" · "}
                    <bdi dir="ltr">{p.filename}</bdi>
                  </p>
                </div>
                <Switch
                  checked={p.enabled}
                  disabled={busy === p.filename}
                  onCheckedChange={() =>
                    void act(p.filename, () => ApiClient.setWorldDatapackEnabled(id, chosen, p.filename, !p.enabled), false)
                  }
                  data-testid="world-pack-switch"
                />
                <Button
                  variant="ghost"
                  size="icon-sm"
                  disabled={busy === p.filename}
                  aria-label={t("worlds.removeConfirm", { name: p.filename })}
                  onClick={() => {
                    if (!window.confirm(t("worlds.removeConfirm", { name: p.filename }))) return;
                    void act(p.filename, () => ApiClient.removeWorldDatapack(id, chosen, p.filename), true);
                  }}
                  data-testid="world-pack-remove"
                >
                  <Trash2Icon />
                </Button>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

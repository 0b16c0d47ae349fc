// Everything installed in the instance's content folders, with search, sort, a kind filter, the
// switches and removal, and the way into the content browser.
import { useEffect, useMemo, useState } from "react";
import {
  BoxesIcon,
  CompassIcon,
  FolderOpenIcon,
  Loader2Icon,
  RefreshCwIcon,
  SearchIcon,
  Trash2Icon,
  TriangleAlertIcon,
} from "lucide-react";
import {
  Badge,
  Button,
  Checkbox,
  Input,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  Switch,
} from "../../components/ui";
import { ApiClient, formatBytes } from "../../lib/api";
import { cn } from "../../lib/cn";
import { Trans, useTranslation } from "../../lib/i18n";
import type { ContentKind, Instance, Installed } from "../../lib/records";
import { errorText } from "../../lib/shell";
import { withoutDisabled } from "./format";
import { isVanilla, kindInfo, kindsOf, projectsOf, type ProjectInfo } from "./kinds";
import { EmptyState, IconTile, LoadingBox } from "./parts";
import { useLatest } from "./useLatest";

export interface ContentTabProps {
  instance: Instance;
  onBrowse: (kind: ContentKind) => void;
}

export type Entry = Installed & { kind: ContentKind };
export type SortOrder = "az" | "za" | "size";
export const SORTS: { value: SortOrder; label: string }[] = [
  { value: "az", label: "content.sortAz" },
  { value: "za", label: "content.sortZa" },
  { value: "size", label: "content.sortSize" },
];

export function displayName(e: Installed, projects: Record<string, ProjectInfo>): string {
  const title = e.project_id ? projects[e.project_id]?.title : undefined;
  return title ?? withoutDisabled(e.filename);
}

// The rows shown for a filter, a search text (blanks typed around it count) and a sort order.
export function shownEntries(
  entries: Entry[],
  projects: Record<string, ProjectInfo>,
  filter: ContentKind | "all",
  search: string,
  sort: SortOrder,
): Entry[] {
  let rows = filter === "all" ? entries : entries.filter((e) => e.kind === filter);
  if (search.trim()) {
    const q = search.toLowerCase();
    rows = rows.filter(
      (e) => displayName(e, projects).toLowerCase().includes(q) || e.filename.toLowerCase().includes(q),
    );
  }
  const sorted = [...rows];
  if (sort === "size") sorted.sort((a, b) => b.size - a.size);
  else {
    sorted.sort((a, b) => displayName(a, projects).localeCompare(displayName(b, projects)));
    if (sort === "za") sorted.reverse();
  }
  return sorted;
}

export function ContentTab({ instance, onBrowse }: ContentTabProps) {
  const { t } = useTranslation();
  const kinds = kindsOf(instance);
  const vanilla = isVanilla(instance);
  const [entries, setEntries] = useState<Entry[]>([]);
  const [projects, setProjects] = useState<Record<string, ProjectInfo>>({});
  const [loading, setLoading] = useState(true);
  const [shaderSupport, setShaderSupport] = useState(true);
  const [busy, setBusy] = useState<string | null>(null);
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<SortOrder>("az");
  const [filter, setFilter] = useState<ContentKind | "all">("all");
  const begin = useLatest();

  // A refresh during a load makes the older answers stale: only the newest load fills the list.
  async function load() {
    const current = begin();
    const lists = await Promise.all(
      kinds.map((k) =>
        ApiClient.modrinthInstalled(instance.id, k.kind).then(
          (list) => list.map((e): Entry => ({ ...e, kind: k.kind })),
          () => [] as Entry[],
        ),
      ),
    );
    const all = lists.flat();
    const support = await ApiClient.modrinthShaderSupport(instance.id).catch(() => true);
    if (!current()) return;
    setEntries(all);
    setShaderSupport(support);
    setLoading(false);
    projectsOf(all).then(
      (p) => current() && setProjects(p),
      () => {},
    );
  }

  useEffect(() => {
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [instance.id]);

  const shown = useMemo(
    () => shownEntries(entries, projects, filter, search, sort),
    [entries, projects, filter, search, sort],
  );

  async function change(e: Entry, run: () => Promise<unknown>, failure: (error: string) => string) {
    setBusy(e.filename);
    setError(null);
    try {
      await run();
      await load();
    } catch (err) {
      setError(failure(errorText(err)));
    } finally {
      setBusy(null);
    }
  }
  const toggle = (e: Entry) =>
    change(
      e,
      () => ApiClient.modrinthSetEnabled(instance.id, e.kind, e.filename, !e.enabled),
      (error) => t(e.enabled ? "content.cantDisable" : "content.cantEnable", { file: e.filename, error }),
    );
  const remove = (e: Entry) =>
    change(
      e,
      () => ApiClient.modrinthRemove(instance.id, e.kind, e.filename),
      (error) => `Could not remove ${e.filename}: ${error}`,
    );

  const browse = () => onBrowse(vanilla ? "resourcepack" : "mod");
  const openFolder = () =>
    void ApiClient.openInstancePath(instance.id, filter === "all" ? "mods" : kindInfo(filter).folder).catch(() => {});

  if (loading) {
    return <LoadingBox text={t("content.reading")} testId="content-loading" />;
  }

  const allChecked = selection.size > 0 && selection.size === shown.length;
  const check = (name: string, on: boolean) =>
    setSelection((s) => {
      const next = new Set(s);
      if (on) next.add(name);
      else next.delete(name);
      return next;
    });

  return (
    <div className="space-y-3" data-testid="content-tab">
      <div className="flex flex-wrap items-center gap-2">
        <div className="relative min-w-48 flex-1">
          <SearchIcon className="pointer-events-none absolute start-3 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
          <Input
            className="ps-9"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            placeholder={t("content.searchProjects", { count: entries.length })}
            data-testid="content-search"
          />
        </div>
        <Button variant="outline" onClick={openFolder} data-testid="content-open-folder">
          <FolderOpenIcon />
          {t("content.openFolder")}
        </Button>
        <Button onClick={browse} data-testid="content-browse">
          <CompassIcon />
          {t("content.browse")}
        </Button>
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <Select value={sort} onValueChange={(v) => setSort(v as SortOrder)}>
          <SelectTrigger className="w-40" data-testid="content-sort">
            <SelectValue>{(v) => t(SORTS.find((s) => s.value === v)!.label)}</SelectValue>
          </SelectTrigger>
          <SelectContent>
            {SORTS.map((s) => (
              <SelectItem key={s.value} value={s.value}>
                {t(s.label)}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        {(["all", ...kinds.map((k) => k.kind)] as const).map((k) => (
          <Button
            key={k}
            size="sm"
            variant={filter === k ? "default" : "outline"}
            aria-pressed={filter === k}
            onClick={() => setFilter(k)}
            data-testid="content-filter"
            data-kind={k}
          >
            {t(k === "all" ? "content.all" : kindInfo(k).label)}
          </Button>
        ))}
        <Button size="sm" variant="ghost" className="ms-auto" onClick={() => void load()} data-testid="content-refresh">
          <RefreshCwIcon />
          {t("content.refresh")}
        </Button>
      </div>
      {error && (
        <div
          role="alert"
          className="flex items-start gap-2 rounded-2xl bg-destructive/10 p-3 text-sm text-destructive"
          data-testid="content-error"
        >
          <span dir="auto" className="flex-1 break-words">{error}</span>
          <button type="button" className="cursor-pointer px-1" onClick={() => setError(null)} data-testid="content-error-close">
            ✕
          </button>
        </div>
      )}
      {!vanilla && !shaderSupport && entries.some((e) => e.kind === "shader") && (
        <p className="flex items-center gap-2 text-sm" data-testid="content-shader-warning">
          <TriangleAlertIcon className="size-4 shrink-0 text-amber-600 dark:text-amber-500" />
          <span>
            <Trans i18nKey="content.noShaderLoader" components={{ b: <b /> }} />
          </span>
        </p>
      )}
      {entries.length === 0 ? (
        <EmptyState Icon={BoxesIcon} testId="content-empty">
          <p className="font-medium">{t("content.nothingInstalled")}</p>
          <p className="text-sm text-muted-foreground">
            {vanilla ? t("content.vanillaOnlyPacks") : t("content.addFor", { loader: instance.loader, game: instance.game })}
          </p>
          <Button onClick={browse} data-testid="content-empty-browse">
            <CompassIcon />
            {t("content.browse")}
          </Button>
        </EmptyState>
      ) : (
        <div className="overflow-hidden rounded-2xl border">
          {/* Fixed columns: the project column takes what the others leave, and a long title or
              file name is cut inside it instead of pushing the actions past the table's edge. */}
          <table className="w-full table-fixed text-sm" data-testid="content-table">
            <thead className="bg-muted/40 text-xs text-muted-foreground">
              <tr>
                <th className="w-12 p-3">
                  <Checkbox
                    checked={allChecked}
                    onCheckedChange={(on) => setSelection(on === true ? new Set(shown.map((e) => e.filename)) : new Set())}
                    data-testid="content-select-all"
                  />
                </th>
                <th className="p-3 text-start font-medium">{t("content.project")}</th>
                <th className="w-[32%] p-3 text-start font-medium">{t("content.version")}</th>
                <th className="w-28 p-3 text-end font-medium">{t("content.actions")}</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((e) => (
                <ContentRow
                  key={`${e.kind}/${e.filename}`}
                  entry={e}
                  project={e.project_id ? projects[e.project_id] : undefined}
                  name={displayName(e, projects)}
                  busy={busy === e.filename}
                  selected={selection.has(e.filename)}
                  onSelect={(on) => check(e.filename, on)}
                  onToggle={() => void toggle(e)}
                  onRemove={() => void remove(e)}
                />
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

function ContentRow({
  entry,
  project,
  name,
  busy,
  selected,
  onSelect,
  onToggle,
  onRemove,
}: {
  entry: Entry;
  project: ProjectInfo | undefined;
  name: string;
  busy: boolean;
  selected: boolean;
  onSelect: (on: boolean) => void;
  onToggle: () => void;
  onRemove: () => void;
}) {
  const { t } = useTranslation();
  const { Icon } = kindInfo(entry.kind);
  return (
    <tr className="border-t" data-testid="content-row" data-file={entry.filename}>
      <td className="p-3">
        <Checkbox checked={selected} onCheckedChange={(on) => onSelect(on === true)} data-testid="content-select" />
      </td>
      <td className="p-3">
        <div className="flex min-w-0 items-center gap-3">
          <IconTile src={project?.icon_url} Icon={Icon} />
          <span
            dir="auto"
            className={cn("truncate font-medium", !entry.enabled && "text-muted-foreground line-through")}
            data-testid="content-name"
          >
            {name}
          </span>
          {!entry.project_id && (
            <Badge variant="outline" className="shrink-0" data-testid="content-by-hand">
              {t("content.addedByHand")}
            </Badge>
          )}
        </div>
      </td>
      <td className="p-3">
        {/* Left-to-right values on their header's edge: the start edge of the layout. */}
        <div dir="ltr" className="truncate rtl:text-right">
          <bdi dir="ltr" data-testid="content-version">
            {entry.version_number ?? formatBytes(entry.size)}
          </bdi>
        </div>
        <div dir="ltr" className="truncate text-xs text-muted-foreground rtl:text-right" data-testid="content-file">
          {withoutDisabled(entry.filename)}
        </div>
      </td>
      <td className="p-3">
        <div className="flex items-center justify-end gap-2">
          <Switch checked={entry.enabled} disabled={busy} onCheckedChange={onToggle} data-testid="content-switch" />
          <Button
            variant="ghost"
            size="icon-sm"
            disabled={busy}
            onClick={onRemove}
            aria-label={t("content.actions")}
            data-testid="content-remove"
          >
            {busy ? <Loader2Icon className="animate-spin" /> : <Trash2Icon />}
          </Button>
        </div>
      </td>
    </tr>
  );
}

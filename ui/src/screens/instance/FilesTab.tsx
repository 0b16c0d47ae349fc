// The instance directory as folders to enter and leave, filtered by name; the current folder opens in
// the desktop's file manager. The native side keeps every path inside the instance directory.
import { useEffect, useState } from "react";
import {
  ChevronRightIcon,
  FileTextIcon,
  FolderIcon,
  FolderOpenIcon,
  HouseIcon,
  Loader2Icon,
  RefreshCwIcon,
} from "lucide-react";
import { Button, Input } from "../../components/ui";
import { ApiClient, formatBytes } from "../../lib/api";
import { useTranslation } from "../../lib/i18n";
import type { Entry, Instance } from "../../lib/records";
import { errorText } from "../../lib/shell";
import { formatUnixTime } from "./format";
import { useLatest } from "./useLatest";

export interface FilesTabProps {
  instance: Instance;
  root: string;
  empty?: string;
}

const segments = (path: string) => path.split("/").filter(Boolean);
const join = (...parts: string[]) => parts.filter(Boolean).join("/");

// The segments of `path` below `root`, each with the path its crumb goes to.
export function crumbs(root: string, path: string): { name: string; path: string }[] {
  const below = segments(path).slice(segments(root).length);
  return below.map((name, i) => ({ name, path: join(root, ...below.slice(0, i + 1)) }));
}

export function FilesTab({ instance, root, empty }: FilesTabProps) {
  const { t } = useTranslation();
  const [path, setPath] = useState(root);
  const [entries, setEntries] = useState<Entry[] | null>(null);
  const [filter, setFilter] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [reloads, setReloads] = useState(0);
  const begin = useLatest();

  useEffect(() => setPath(root), [root, instance.id]);

  useEffect(() => {
    const current = begin();
    setEntries(null);
    setError(null);
    ApiClient.instanceFiles(instance.id, path).then(
      (list) => current() && setEntries(list),
      (e) => {
        if (!current()) return;
        setError(errorText(e));
        setEntries([]);
      },
    );
  }, [instance.id, path, reloads, begin]);

  const q = filter.trim().toLowerCase();
  const shown = entries?.filter((e) => e.name.toLowerCase().includes(q)) ?? [];
  const emptyText = filter ? "Nothing matches." : (empty ?? "This folder is empty.");

  return (
    <div className="space-y-3" data-testid="files-tab" data-path={path}>
      <div className="flex flex-wrap items-center gap-2">
        <nav className="flex min-w-0 flex-1 flex-wrap items-center gap-1" data-testid="files-crumbs">
          <Button variant="ghost" size="icon-sm" title={t("instance.top")} aria-label={t("instance.top")} onClick={() => setPath(root)} data-testid="files-top">
            <HouseIcon />
          </Button>
          {crumbs(root, path).map((c) => (
            <span key={c.path} className="flex items-center gap-1">
              <ChevronRightIcon className="size-4 text-muted-foreground rtl:-scale-x-100" />
              <Button variant="ghost" size="sm" onClick={() => setPath(c.path)} data-testid="files-crumb">
                <bdi>{c.name}</bdi>
              </Button>
            </span>
          ))}
        </nav>
        <Input
          className="w-48"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          placeholder={t("instance.searchFiles")}
          data-testid="files-search"
        />
        <Button variant="ghost" size="sm" onClick={() => setReloads((n) => n + 1)} data-testid="files-refresh">
          <RefreshCwIcon />
          {t("content.refresh")}
        </Button>
        <Button
          variant="outline"
          size="icon-sm"
          aria-label={t("content.openFolder")}
          title={t("content.openFolder")}
          onClick={() => void ApiClient.openInstancePath(instance.id, path).catch(() => {})}
          data-testid="files-open-folder"
        >
          <FolderOpenIcon />
        </Button>
      </div>
      {error && (
        <p dir="auto" className="text-sm break-words text-destructive" data-testid="files-error">
          {error}
        </p>
      )}
      <div className="overflow-hidden rounded-2xl border">
        <table className="w-full text-sm" data-testid="files-table">
          <thead className="bg-muted/40 text-xs text-muted-foreground">
            <tr>
              <th className="p-3 text-start font-medium">{t("instance.name")}</th>
              <th className="p-3 text-start font-medium">{t("instance.size")}</th>
              <th className="p-3 text-start font-medium">{t("instance.modified")}</th>
            </tr>
          </thead>
          <tbody>
            {entries === null ? (
              <tr>
                <td colSpan={3} className="p-4">
                  <Loader2Icon className="mx-auto size-4 animate-spin text-muted-foreground" data-testid="files-loading" />
                </td>
              </tr>
            ) : shown.length === 0 ? (
              <tr>
                <td colSpan={3} dir="auto" className="p-4 text-center text-muted-foreground" data-testid="files-empty">
                  {emptyText}
                </td>
              </tr>
            ) : (
              shown.map((e) => (
                <tr key={e.name} className="border-t" data-testid="files-row">
                  <td className="p-2">
                    {e.is_dir ? (
                      <button
                        type="button"
                        className="flex cursor-pointer items-center gap-2 rounded-md px-1 py-0.5 hover:underline"
                        onClick={() => setPath(path ? `${path}/${e.name}` : e.name)}
                        data-testid="files-folder"
                      >
                        <FolderIcon className="size-4 text-primary" />
                        <bdi>{e.name}</bdi>
                      </button>
                    ) : (
                      <span className="flex items-center gap-2 px-1">
                        <FileTextIcon className="size-4 text-muted-foreground" />
                        <bdi>{e.name}</bdi>
                      </span>
                    )}
                  </td>
                  <td className="p-2 text-muted-foreground" data-testid="files-size">
                    <bdi dir="auto">{e.is_dir ? t("instance.items", { count: e.items ?? 0 }) : formatBytes(e.size ?? 0)}</bdi>
                  </td>
                  <td className="p-2 text-muted-foreground">
                    <bdi dir="ltr">{formatUnixTime(e.modified)}</bdi>
                  </td>
                </tr>
              ))
            )}
          </tbody>
        </table>
      </div>
    </div>
  );
}

// Tables and small rules shared by the catalogue screens: content kinds, sort orders, page sizes,
// badge and count formatting, and the search that waits for typing to pause.
import { useEffect, useRef, useState } from "react";
import type { TFunction } from "i18next";
import { ApiClient } from "../../lib/api";
import { errorText } from "../../lib/shell";
import type { ContentKind, Instance, ModrinthVersion, SearchHit, SearchResponse } from "../../lib/records";

export const contentKinds: { kind: ContentKind; label: string }[] = [
  { kind: "mod", label: "content.mods" },
  { kind: "resourcepack", label: "content.resourcePacks" },
  { kind: "shader", label: "content.shaders" },
  { kind: "datapack", label: "content.datapacks" },
];

export const kindLabel = (kind: ContentKind) => contentKinds.find((k) => k.kind === kind)!.label;

export const sortOrders = ["relevance", "downloads", "follows", "updated", "newest"] as const;
export type SortOrder = (typeof sortOrders)[number];

export const pageSizes = ["20", "50", "100"] as const;

// Category names of the catalogue that name a loader or platform rather than a topic.
export const loaderCategories = [
  "fabric",
  "quilt",
  "forge",
  "neoforge",
  "liteloader",
  "modloader",
  "rift",
  "risugamis-modloader",
  "optifine",
  "iris",
  "canvas",
  "vanilla",
];

// "world-gen" → "World Gen".
export function titleCase(name: string): string {
  return name.replace(/-/g, " ").replace(/(^|\s)(\S)/g, (_, space: string, c: string) => space + c.toUpperCase());
}

// The chosen categories after one is ticked (appended) or unticked (removed).
export function ticked(chosen: string[], name: string, on: boolean): string[] {
  const rest = chosen.filter((n) => n !== name);
  return on ? [...rest, name] : rest;
}

export const sided = (v: string) => v === "required" || v === "optional";

// The dictionary key of a hit's environment badge, or null when it names neither side.
export function environmentLabel(hit: Pick<SearchHit, "client_side" | "server_side">): string | null {
  const client = sided(hit.client_side);
  const server = sided(hit.server_side);
  if (client && server) return "env.either";
  if (client) return "env.client";
  if (server) return "env.server";
  return null;
}

// Loader badges (all, in order) and up to three topic badges of a result card.
export function cardBadges(hit: Pick<SearchHit, "categories" | "display_categories">) {
  const loaders = hit.categories.filter((c) => loaderCategories.includes(c));
  const source = hit.display_categories.length > 0 ? hit.display_categories : hit.categories;
  const topics = source.filter((c) => !loaderCategories.includes(c)).slice(0, 3);
  return { loaders, topics };
}

const DAY_MS = 86_400_000;

// How long ago a date was, in days, weeks, months or years; nothing for a missing or unreadable date.
export function formatAgo(date: string | null | undefined, t: TFunction, now = Date.now()): string {
  if (!date) return "";
  const at = Date.parse(date);
  if (Number.isNaN(at)) return "";
  const days = Math.floor((now - at) / DAY_MS);
  if (days <= 0) return t("ago.today");
  if (days === 1) return t("ago.yesterday");
  if (days < 7) return t("ago.days", { count: days });
  if (days < 30) return t("ago.weeks", { count: Math.floor(days / 7) });
  if (days < 60) return t("ago.lastMonth");
  if (days < 365) return t("ago.months", { count: Math.floor(days / 30) });
  return t("ago.years", { count: Math.floor(days / 365) });
}

// A compact count: "999", "1.3K", "1.13M". Rounded on whole units so that an exact half goes up
// (a division by a power of ten lands exactly on .5 where floating decimals would not).
export function formatCount(n: number): string {
  if (n >= 1_000_000) return `${(Math.round(n / 10_000) / 100).toFixed(2)}M`;
  if (n >= 1_000) return `${(Math.round(n / 100) / 10).toFixed(1)}K`;
  return String(n);
}

// The date part of a date text in the desktop's short form; empty when absent or unreadable.
export function formatDate(date: string | null | undefined): string {
  if (!date) return "";
  const at = new Date(date);
  if (Number.isNaN(at.getTime())) return "";
  return at.toLocaleDateString(undefined, { dateStyle: "short" });
}

export const versionTypeStyles: Record<string, string> = {
  release: "border-green-600/40 text-green-700 dark:text-green-400",
  beta: "border-amber-500/40 text-amber-700 dark:text-amber-400",
  alpha: "border-destructive/40 text-destructive dark:text-red-400",
};

// The text of a plan entry's badge on a confirmation bar.
export function planEntryName(v: { name: string; version_number: string }): string {
  return v.name || v.version_number;
}

// The inputs of a list screen's search. Every change but the page itself sends the list back to its
// first page; a new kind also clears the chosen categories.
export function useListInputs(initialKind: ContentKind | (() => ContentKind)) {
  const [kind, setKind] = useState<ContentKind>(initialKind);
  const [query, setQuery] = useState("");
  const [sort, setSort] = useState<string>("relevance" satisfies SortOrder);
  const [pageSize, setPageSize] = useState<string>("20");
  const [page, setPage] = useState(0);
  const [chosen, setChosen] = useState<string[]>([]);
  const first =
    <T,>(set: (v: T) => void) =>
    (v: T) => {
      set(v);
      setPage(0);
    };
  const limit = Number(pageSize);
  return {
    kind,
    query,
    sort,
    pageSize,
    page,
    chosen,
    limit,
    offset: page * limit,
    first,
    setKind: first((k: ContentKind) => {
      setKind(k);
      setChosen([]);
    }),
    setQuery: first(setQuery),
    setSort: first(setSort),
    setPageSize: first(setPageSize),
    setPage,
    tick: (name: string, on: boolean) => {
      setChosen((c) => ticked(c, name, on));
      setPage(0);
    },
  };
}

export type ListInputs = ReturnType<typeof useListInputs>;

export interface SearchState {
  hits: SearchHit[];
  total: number;
  loading: boolean;
  failed: boolean;
}

// Runs `run` whenever `inputs` change: at once while the query is empty, else once the inputs have
// stood still for 300 ms. An answer to a request that is no longer the latest is dropped.
export function useDelayedSearch(inputs: unknown[], query: string, run: () => Promise<SearchResponse>): SearchState {
  const [state, setState] = useState<SearchState>({ hits: [], total: 0, loading: true, failed: false });
  const latest = useRef(0);
  const runRef = useRef(run);
  runRef.current = run;
  const key = JSON.stringify(inputs);
  useEffect(() => {
    const timer = setTimeout(
      () => {
        const mine = ++latest.current;
        setState((s) => ({ ...s, loading: true, failed: false }));
        runRef.current().then(
          (r) => mine === latest.current && setState({ hits: r.hits, total: r.total_hits, loading: false, failed: false }),
          () => mine === latest.current && setState({ hits: [], total: 0, loading: false, failed: true }),
        );
      },
      query === "" ? 0 : 300,
    );
    return () => clearTimeout(timer);
    // The key holds every input of the request.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return state;
}

// A list read for changing inputs; a failure reads as empty, and an answer for old inputs is dropped.
export function useQuietList<T>(inputs: unknown[], read: (() => Promise<T[]>) | null): [T[], () => void] {
  const [list, setList] = useState<T[]>([]);
  const [round, setRound] = useState(0);
  const readRef = useRef(read);
  readRef.current = read;
  const key = JSON.stringify(inputs);
  useEffect(() => {
    const r = readRef.current;
    if (!r) {
      setList([]);
      return;
    }
    let cancelled = false;
    r().then(
      (v) => !cancelled && setList(v),
      () => !cancelled && setList([]),
    );
    return () => {
      cancelled = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, round]);
  return [list, () => setRound((n) => n + 1)];
}

export type InstanceRef = Pick<Instance, "id" | "name" | "game" | "loader">;

// Where an instance screen plans and installs: into a world's datapacks when a world is given, else
// into the instance's folder of the kind. A world install sends no end-of-install event, so the
// frame's progress card is put away here once it settles.
export function installTarget(instance: InstanceRef, kind: ContentKind, world?: string, endProgress?: () => void) {
  return {
    plan: (project: string, versionId: string | null = null) =>
      world
        ? ApiClient.worldDatapackPlan(instance.id, world, project, versionId)
        : ApiClient.modrinthPlan(instance.id, kind, project, versionId),
    place: (plan: ModrinthVersion[]) =>
      world
        ? ApiClient.installWorldDatapack(instance.id, world, plan).finally(() => endProgress?.())
        : ApiClient.modrinthInstall(instance.id, kind, plan),
    installed: () => (world ? ApiClient.worldDatapacks(instance.id, world) : ApiClient.modrinthInstalled(instance.id, kind)),
  };
}

export type Message = { text: string; ok: boolean } | null;

interface PlannedInstallSteps<K> {
  plan: (key: K) => Promise<ModrinthVersion[]>;
  place: (key: K, plan: ModrinthVersion[]) => Promise<string[]>;
  // The success text; `confirmed` when a plan with dependencies was confirmed.
  done: (key: K, names: string[], confirmed: boolean) => string;
  fail: (key: K, error: string) => string;
  // After every success, before the message shows (reread lists, tell the caller).
  after: () => void;
  // A one-entry install also drops a plan that is waiting for confirmation.
  successClearsPending?: boolean;
}

// The two-step install of the catalogue screens: a plan first; one entry goes in at once, a longer
// plan waits for the user's confirmation. One install at a time.
export function usePlannedInstall<K>(steps: PlannedInstallSteps<K>) {
  const [busy, setBusy] = useState<K | null>(null);
  const [pending, setPending] = useState<{ key: K; plan: ModrinthVersion[] } | null>(null);
  const [message, setMessage] = useState<Message>(null);
  const live = useRef(steps);
  live.current = steps;

  const finish = async (key: K, plan: ModrinthVersion[], confirmed: boolean) => {
    const s = live.current;
    const names = await s.place(key, plan);
    if (confirmed || s.successClearsPending) setPending(null);
    s.after();
    setMessage({ ok: true, text: s.done(key, names, confirmed) });
  };

  const run = async (key: K, work: () => Promise<void>) => {
    setBusy(() => key);
    setMessage(null);
    try {
      await work();
    } catch (e) {
      setMessage({ ok: false, text: live.current.fail(key, errorText(e)) });
    } finally {
      setBusy(null);
    }
  };

  const start = (key: K) =>
    run(key, async () => {
      const plan = await live.current.plan(key);
      if (plan.length > 1) setPending({ key, plan });
      else await finish(key, plan, false);
    });

  const confirm = () => {
    if (pending) void run(pending.key, () => finish(pending.key, pending.plan, true));
  };

  return { busy, pending, message, setMessage, start, confirm, cancel: () => setPending(null) };
}

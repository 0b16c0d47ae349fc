// The pieces both catalogue lists are made of: the search form, the result cards, the pager, the
// category filter, the message box and the confirmation bar of a plan with dependencies.
import { useRef, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import {
  ChevronDownIcon,
  ChevronLeftIcon,
  ChevronRightIcon,
  ChevronsLeftIcon,
  ChevronsRightIcon,
  ClockIcon,
  DownloadIcon,
  HardDriveIcon,
  HeartIcon,
  LoaderCircleIcon,
  SearchIcon,
} from "lucide-react";
import { cn } from "../../lib/cn";
import { useImage } from "../../lib/image";
import type { ContentKind, ModrinthVersion, SearchHit } from "../../lib/records";
import {
  Badge,
  Button,
  Checkbox,
  Input,
  Label,
  ScrollArea,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  Separator,
  Tabs,
  TabsList,
  TabsTrigger,
} from "../../components/ui";
import {
  cardBadges,
  contentKinds,
  environmentLabel,
  formatAgo,
  formatCount,
  kindLabel,
  pageSizes,
  planEntryName,
  sortOrders,
  titleCase,
  type ListInputs,
  type Message,
  type SearchState,
} from "./catalogue";

export const Spinner = ({ className }: { className?: string }) => (
  <LoaderCircleIcon className={cn("animate-spin", className)} aria-hidden />
);

export function Pager({ page, pages, onGo }: { page: number; pages: number; onGo: (page: number) => void }) {
  const atStart = page <= 0;
  const atEnd = page + 1 >= pages;
  const step = (label: string, icon: ReactNode, disabled: boolean, to: number) => (
    <Button variant="ghost" size="icon-sm" aria-label={label} data-testid={`pager-${label}`} disabled={disabled} onClick={() => onGo(to)}>
      {icon}
    </Button>
  );
  return (
    <div className="flex items-center gap-0.5" data-slot="pager">
      {step("first", <ChevronsLeftIcon className="rtl:-scale-x-100" />, atStart, 0)}
      {step("previous", <ChevronLeftIcon className="rtl:-scale-x-100" />, atStart, Math.max(0, page - 1))}
      <span className="px-2 text-sm tabular-nums" dir="ltr" data-testid="pager-label">
        {page + 1} / {pages}
      </span>
      {step("next", <ChevronRightIcon className="rtl:-scale-x-100" />, atEnd, page + 1)}
      {step("last", <ChevronsRightIcon className="rtl:-scale-x-100" />, atEnd, pages - 1)}
    </div>
  );
}

export function FilterSection({
  title,
  open,
  onToggle,
  children,
}: {
  title: string;
  open: boolean;
  onToggle: () => void;
  children: ReactNode;
}) {
  return (
    <section className="rounded-2xl border" data-slot="filter-section">
      <button
        type="button"
        aria-expanded={open}
        className="flex w-full cursor-pointer items-center justify-between px-4 py-3 text-sm font-medium"
        onClick={onToggle}
      >
        {title}
        <ChevronDownIcon className={cn("size-4 text-muted-foreground transition-transform", !open && "-rotate-90 rtl:rotate-90")} />
      </button>
      {open && (
        <>
          <Separator />
          <div className="p-3">{children}</div>
        </>
      )}
    </section>
  );
}

// One checkbox per category; `prefix` keeps the two screens' ids apart.
export function CategoryList({
  categories,
  chosen,
  onToggle,
  prefix,
  tall,
}: {
  categories: string[];
  chosen: string[];
  onToggle: (name: string, on: boolean) => void;
  prefix: string;
  tall: string;
}) {
  const { t } = useTranslation();
  if (categories.length === 0) return <p className="text-sm text-muted-foreground">{t("discover.noFilters")}</p>;
  const rows = (
    <div className="space-y-2.5 pe-2">
      {categories.map((name) => (
        <div key={name} className="flex items-center gap-2">
          <Checkbox
            id={prefix + name}
            checked={chosen.includes(name)}
            onCheckedChange={(v) => onToggle(name, v === true)}
          />
          <Label htmlFor={prefix + name} className="font-normal">
            {titleCase(name)}
          </Label>
        </div>
      ))}
    </div>
  );
  return categories.length > 10 ? <ScrollArea className={tall}>{rows}</ScrollArea> : rows;
}

export function ResultCard({
  hit,
  onOpen,
  action,
}: {
  hit: SearchHit;
  onOpen: () => void;
  action: ReactNode;
}) {
  const { t } = useTranslation();
  const { loaders, topics } = cardBadges(hit);
  const env = environmentLabel(hit);
  return (
    <li className="flex gap-4 rounded-2xl border bg-card p-4 text-card-foreground" data-testid={`hit-${hit.project_id}`}>
      <button type="button" className="shrink-0 cursor-pointer self-start" aria-label={`Open ${hit.title}`} onClick={onOpen}>
        <ProjectIcon url={hit.icon_url} className="size-16 rounded-xl" />
      </button>
      {/* Unbroken titles, authors and descriptions wrap anywhere inside the block, never past it. */}
      <button type="button" className="min-w-0 flex-1 cursor-pointer space-y-1.5 text-start [overflow-wrap:anywhere]" onClick={onOpen}>
        <p data-testid="hit-title">
          <bdi className="font-semibold">{hit.title}</bdi>
          {hit.author && <span className="text-sm text-muted-foreground"> {t("discover.byAuthor", { author: hit.author })}</span>}
        </p>
        <p className="line-clamp-2 text-sm text-muted-foreground" dir="auto">
          {hit.description}
        </p>
        <div className="flex flex-wrap gap-1.5" data-testid="badges">
          {env && <Badge variant="outline">{t(env)}</Badge>}
          {topics.map((c) => (
            <Badge key={`t-${c}`} variant="secondary">
              {titleCase(c)}
            </Badge>
          ))}
          {loaders.map((c) => (
            <Badge key={`l-${c}`} variant="outline">
              {titleCase(c)}
            </Badge>
          ))}
        </div>
      </button>
      <div className="flex shrink-0 flex-col items-end gap-2 text-xs text-muted-foreground">
        {action}
        <div className="flex items-center gap-3" dir="ltr">
          <span className="flex items-center gap-1">
            <DownloadIcon className="size-3.5" />
            {formatCount(hit.downloads)}
          </span>
          <span className="flex items-center gap-1">
            <HeartIcon className="size-3.5" />
            {formatCount(hit.follows)}
          </span>
        </div>
        {hit.date_modified != null && (
          <span className="flex items-center gap-1" data-testid="ago">
            <ClockIcon className="size-3.5" />
            {formatAgo(hit.date_modified, t)}
          </span>
        )}
      </div>
    </li>
  );
}

// A project's icon, or the muted square of a project without one (also when the icon fails to load).
export function ProjectIcon({ url, className }: { url: string | null | undefined; className: string }) {
  const [src, onError] = useImage(url);
  return src ? (
    <img src={src} alt="" loading="lazy" onError={onError} className={cn("shrink-0 object-cover", className)} data-testid="project-icon" />
  ) : (
    <div className={cn("shrink-0 bg-muted", className)} data-testid="project-icon-none" />
  );
}

export function MessageBox({ message, onClose }: { message: Message; onClose: () => void }) {
  if (!message) return null;
  return (
    <div
      role="status"
      data-ok={message.ok}
      className={cn(
        "flex items-start gap-3 rounded-2xl border px-4 py-3 text-sm",
        message.ok ? "border-green-600/40 bg-green-600/10" : "border-destructive/40 bg-destructive/10 text-destructive",
      )}
    >
      <p className="min-w-0 flex-1 break-words" dir="auto">
        {message.text}
      </p>
      <button type="button" aria-label="✕" className="cursor-pointer" onClick={onClose}>
        ✕
      </button>
    </div>
  );
}

// A plan with dependencies awaiting the user's word, fixed to the bottom edge of the window.
export function ConfirmBar({
  title,
  plan,
  busy,
  onCancel,
  onConfirm,
}: {
  title: string;
  plan: ModrinthVersion[];
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const { t } = useTranslation();
  const deps = plan.slice(0, -1);
  return (
    <div
      data-testid="confirm-bar"
      className="fixed inset-x-0 bottom-0 z-40 flex flex-wrap items-center gap-4 border-t bg-background/95 px-6 py-4 shadow-lg backdrop-blur"
    >
      <div className="min-w-0 flex-1 space-y-1.5">
        <p className="font-semibold">{t("install.installingTitle", { title })}</p>
        <p className="text-sm text-muted-foreground">{t("install.comesWith", { count: deps.length })}</p>
        <div className="flex flex-wrap gap-1.5">
          {deps.map((v) => (
            <Badge key={v.id} dir="ltr" variant={v.offline ? "secondary" : "outline"} className="max-w-full" data-testid="plan-entry">
              <span className="truncate" title={planEntryName(v)}>
                {planEntryName(v)} · {v.content_kind ?? "content"}
                {v.offline && ` · ${t("browse.downloaded")}`}
              </span>
            </Badge>
          ))}
        </div>
      </div>
      <Button variant="ghost" onClick={onCancel}>
        {t("common.cancel")}
      </Button>
      <Button disabled={busy} onClick={onConfirm} data-testid="confirm-install">
        {busy && <Spinner />}
        {t("install.installAllCount", { count: plan.length })}
      </Button>
    </div>
  );
}

// The list screens' main column below their heading: kind tabs, search form, selects and pager,
// then the list area with its footer.
export function CatalogueList({
  kinds,
  inputs,
  placeholderKey,
  search,
  shown,
  above,
  hint,
  nothing,
  card,
}: {
  kinds: ContentKind[];
  inputs: ListInputs;
  placeholderKey: string;
  search: SearchState;
  shown: SearchHit[];
  above?: ReactNode;
  hint: string;
  nothing: string;
  card: (hit: SearchHit) => ReactNode;
}) {
  const { t } = useTranslation();
  const listRef = useRef<HTMLDivElement>(null);
  const { kind, query, sort, pageSize, page, offset } = inputs;
  const pages = Math.max(1, Math.ceil(search.total / inputs.limit));
  const go = (p: number) => {
    inputs.setPage(p);
    listRef.current?.scrollIntoView?.({ block: "start", behavior: "smooth" });
  };
  return (
    <>
      <Tabs value={kind} onValueChange={(v) => inputs.setKind(v as ContentKind)}>
        <TabsList>
          {contentKinds
            .filter((k) => kinds.includes(k.kind))
            .map((k) => (
              <TabsTrigger key={k.kind} value={k.kind} data-testid={`kind-${k.kind}`}>
                {t(k.label)}
              </TabsTrigger>
            ))}
        </TabsList>
      </Tabs>
      <div className="relative">
        <SearchIcon className="pointer-events-none absolute start-3 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
        <Input
          autoFocus
          data-testid="search"
          className="ps-9"
          value={query}
          placeholder={t(placeholderKey, { kind: t(kindLabel(kind)).toLowerCase() })}
          onChange={(e) => inputs.setQuery(e.target.value)}
        />
      </div>
      <div className="flex flex-wrap items-center gap-3 text-sm">
        <span className="text-muted-foreground">{t("discover.sortBy")}</span>
        <Select value={sort} onValueChange={(v) => v && inputs.setSort(v)}>
          <SelectTrigger data-testid="sort">
            <SelectValue>{(v: string) => t(`sort.${v}`)}</SelectValue>
          </SelectTrigger>
          <SelectContent>
            {sortOrders.map((s) => (
              <SelectItem key={s} value={s}>
                {t(`sort.${s}`)}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        <span className="text-muted-foreground">{t("discover.view")}</span>
        <Select value={pageSize} onValueChange={(v) => v && inputs.setPageSize(v)}>
          <SelectTrigger data-testid="page-size">
            <SelectValue>{(v: string) => v}</SelectValue>
          </SelectTrigger>
          <SelectContent>
            {pageSizes.map((s) => (
              <SelectItem key={s} value={s}>
                {s}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        <div className="ms-auto">
          <Pager page={page} pages={pages} onGo={go} />
        </div>
      </div>
      {above}
      <div ref={listRef} className="scroll-mt-4 space-y-3" data-testid="list-area">
        {search.loading && (
          <div className="flex items-center gap-2 rounded-2xl border px-4 py-3 text-sm text-muted-foreground" data-testid="searching">
            <Spinner className="size-4" />
            {t("discover.searching")}
          </div>
        )}
        {search.failed && !search.loading && (
          <div className="flex flex-col items-center gap-2 rounded-2xl border px-4 py-10 text-center" data-testid="unreachable">
            <HardDriveIcon className="size-6 text-muted-foreground" />
            <p className="font-medium">{t("discover.unreachable")}</p>
            <p className="text-sm text-muted-foreground">{hint}</p>
          </div>
        )}
        {shown.length === 0 && !search.loading && !search.failed && (
          <p className="rounded-2xl border px-4 py-10 text-center text-sm text-muted-foreground" data-testid="nothing">
            {nothing}
          </p>
        )}
        {shown.length > 0 && <ul className="space-y-3">{shown.map(card)}</ul>}
        {!search.loading && !search.failed && shown.length > 0 && pages > 1 && (
          <div className="flex items-center justify-between pt-2 text-sm text-muted-foreground" data-testid="list-footer">
            <span dir="ltr" data-testid="range">
              {offset + 1}–{offset + shown.length} of {search.total}
            </span>
            <Pager page={page} pages={pages} onGo={go} />
          </div>
        )}
      </div>
    </>
  );
}

// The page frame of both list screens: a centred column with a sticky side column at the end side.
export function CatalogueColumns({ main, side }: { main: ReactNode; side: ReactNode }) {
  return (
    <div className="mx-auto grid w-full max-w-[72rem] grid-cols-[minmax(0,1fr)_16rem] items-start gap-6 p-6">
      <div className="min-w-0 space-y-4">{main}</div>
      <aside className="sticky top-6 space-y-3">{side}</aside>
    </div>
  );
}

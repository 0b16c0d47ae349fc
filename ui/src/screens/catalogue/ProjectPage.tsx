// One catalogue project in full: header, description, versions, gallery, compatibility and links.
// With an instance (and maybe a world) it installs there directly; without one the install buttons
// open the install dialog, where the user picks the instance.
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import {
  ArrowLeftIcon,
  BookOpenIcon,
  BugIcon,
  CheckIcon,
  CodeIcon,
  DownloadIcon,
  ExternalLinkIcon,
  HardDriveIcon,
  HeartIcon,
  MessageCircleIcon,
  MonitorIcon,
  PlusIcon,
  ServerIcon,
} from "lucide-react";
import { ApiClient } from "../../lib/api";
import { cn } from "../../lib/cn";
import type { ContentKind, Installed, ModrinthVersion, Project, SearchHit } from "../../lib/records";
import { Badge, Button, Separator, Tabs, TabsList, TabsTrigger } from "../../components/ui";
import { MarkdownView } from "../../components/MarkdownView";
import {
  formatCount,
  formatDate,
  installTarget,
  sided,
  titleCase,
  usePlannedInstall,
  versionTypeStyles,
  type InstanceRef,
} from "./catalogue";
import { CatalogueColumns, ConfirmBar, MessageBox, ProjectIcon, Spinner } from "./parts";
import { InstallProjectDialog } from "./InstallProjectDialog";

export interface ProjectPageProps {
  // Without an instance the install buttons open the install dialog.
  instance?: InstanceRef;
  kind: ContentKind;
  projectId: string;
  onBack: () => void;
  onInstalled: () => void;
  // Folder name of a world whose datapacks are installed; only together with an instance.
  world?: string;
  // The frame's progress card is put away when a world install settles.
  endProgress?: () => void;
}

type Tab = "description" | "versions" | "gallery";

const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

// The search hit the install dialog reads, made from the project.
function hitOf(p: Project): SearchHit {
  return {
    project_id: p.id,
    slug: p.slug,
    title: p.title,
    description: p.description,
    categories: p.categories,
    project_type: p.project_type,
    downloads: p.downloads,
    icon_url: p.icon_url,
    client_side: p.client_side,
    server_side: p.server_side,
    follows: p.followers,
    author: "",
    date_modified: null,
    display_categories: [],
  };
}

function links(p: Project) {
  return [
    { url: p.issues_url, icon: BugIcon, label: "project.issues" },
    { url: p.source_url, icon: CodeIcon, label: "project.source" },
    { url: p.wiki_url, icon: BookOpenIcon, label: "project.wiki" },
    { url: p.discord_url, icon: MessageCircleIcon, label: "project.discord" },
  ].filter((l): l is typeof l & { url: string } => !!l.url);
}

function Lightbox({ url, onClose }: { url: string; onClose: () => void }) {
  const { t } = useTranslation();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  // Over the whole window, outside the page's layers, as a dialog's shade is.
  return createPortal(
    <button
      type="button"
      aria-label={t("project.closeImage")}
      data-testid="lightbox"
      className="fixed inset-0 z-50 flex cursor-zoom-out items-center justify-center bg-background/90 p-8 backdrop-blur"
      onClick={onClose}
    >
      <img src={url} alt="" className="max-h-full max-w-full rounded-xl object-contain" />
    </button>,
    document.body,
  );
}

export function ProjectPage({ instance, kind, projectId, onBack, onInstalled, world, endProgress }: ProjectPageProps) {
  const { t } = useTranslation();
  const [project, setProject] = useState<Project | null>(null);
  const [versions, setVersions] = useState<ModrinthVersion[]>([]);
  const [installed, setInstalled] = useState<Installed[]>([]);
  const [tab, setTab] = useState<Tab>("description");
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const [image, setImage] = useState<string | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const top = useRef<HTMLDivElement>(null);

  const target = instance ? installTarget(instance, kind, world, endProgress) : null;
  const loadKey = JSON.stringify([instance?.id, instance?.game, instance?.loader, kind, projectId, world]);
  const loadRound = useRef(0);

  const readInstalled = (round: number) => {
    if (!target) return setInstalled([]);
    target.installed().then(
      (list) => round === loadRound.current && setInstalled(list),
      () => round === loadRound.current && setInstalled([]),
    );
  };

  useEffect(() => {
    const round = ++loadRound.current;
    setLoading(true);
    setFailed(false);
    top.current?.scrollIntoView?.({ block: "start" });
    const versionsRead = (
      instance ? ApiClient.modrinthVersions(instance.id, kind, projectId) : ApiClient.modrinthProjectVersions(kind, projectId, "", "")
    ).catch(() => [] as ModrinthVersion[]);
    void Promise.allSettled([ApiClient.modrinthProject(projectId), versionsRead]).then(([p, v]) => {
      if (round !== loadRound.current) return;
      if (p.status === "rejected") setFailed(true);
      else {
        setProject(p.value);
        setVersions(v.status === "fulfilled" ? v.value : []);
      }
      setLoading(false);
      readInstalled(round);
    });
    return () => {
      loadRound.current++;
    };
    // The key holds every input of the load.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [loadKey]);

  const installer = usePlannedInstall<{ versionId: string | null }>({
    plan: ({ versionId }) => target!.plan(projectId, versionId),
    place: (_, plan) => target!.place(plan),
    done: (_, names, confirmed) =>
      confirmed ? t("install.placedCount", { count: names.length }) : t("install.placed", { files: names.join(", ") }),
    fail: (_, error) => error,
    after: () => {
      readInstalled(loadRound.current);
      onInstalled();
    },
  });
  const busy = installer.busy !== null;
  const install = (versionId: string | null) => (instance ? void installer.start({ versionId }) : setDialogOpen(true));

  if (loading) {
    return (
      <div ref={top} className="flex items-center justify-center gap-2 p-16 text-sm text-muted-foreground" data-testid="project-loading">
        <Spinner className="size-4" />
        {t("project.loading")}
      </div>
    );
  }
  if (failed || !project) {
    return (
      <div ref={top} className="mx-auto max-w-[72rem] space-y-4 p-6" data-testid="project-failed">
        <Button variant="ghost" size="sm" onClick={onBack}>
          <ArrowLeftIcon className="rtl:-scale-x-100" />
          {t("common.back")}
        </Button>
        <div className="flex flex-col items-center gap-2 rounded-2xl border px-4 py-10 text-center">
          <HardDriveIcon className="size-6 text-muted-foreground" />
          <p className="font-medium">{t("discover.unreachable")}</p>
          <p className="text-sm text-muted-foreground">{t("project.needsDetails")}</p>
        </div>
      </div>
    );
  }

  const installedHere = !!instance && installed.some((e) => e.project_id === projectId);
  const gallery = [...project.gallery].sort((a, b) => a.ordering - b.ordering);
  const categories = [...project.categories, ...project.additional_categories].slice(0, 6);
  const games = project.game_versions.slice(-14).reverse();
  const envs = [
    sided(project.client_side) && { icon: MonitorIcon, label: "Client-side" },
    sided(project.server_side) && { icon: ServerIcon, label: "Server-side" },
  ].filter((e) => !!e);
  const linkRows = links(project);
  const shownTab: Tab = tab === "gallery" && gallery.length === 0 ? "description" : tab;

  const header = (
    <div className="flex items-start gap-5" data-testid="project-header">
      <ProjectIcon url={project.icon_url} className="size-24 rounded-2xl" />
      {/* Unbroken titles and descriptions wrap anywhere beside the icon, never over it. */}
      <div className="min-w-0 flex-1 space-y-2 [overflow-wrap:anywhere]">
        <h1 dir="auto" className="text-layout-start text-2xl font-semibold" data-testid="project-title">
          {project.title}
        </h1>
        <p dir="auto" className="text-sm text-muted-foreground">
          {project.description}
        </p>
        <p className="flex items-center gap-4 text-sm text-muted-foreground">
          <span className="flex items-center gap-1" dir="ltr">
            <DownloadIcon className="size-4" />
            {formatCount(project.downloads)} downloads
          </span>
          <span className="flex items-center gap-1" dir="ltr">
            <HeartIcon className="size-4" />
            {formatCount(project.followers)} followers
          </span>
        </p>
        <div className="flex flex-wrap gap-1.5">
          {categories.map((c, i) => (
            <Badge key={`${c}-${i}`} variant="secondary">
              {titleCase(c)}
            </Badge>
          ))}
        </div>
      </div>
      <Button size="lg" disabled={busy || installedHere} onClick={() => install(null)} data-testid="project-install">
        {busy ? <Spinner /> : installedHere ? <CheckIcon /> : <DownloadIcon />}
        {installedHere ? t("install.installed") : t("install.install")}
      </Button>
    </div>
  );

  const versionList =
    versions.length === 0 ? (
      <p className="text-sm text-muted-foreground" data-testid="no-versions">
        {instance ? `No build of this fits ${instance.loader} ${instance.game}.` : "This project has no published versions."}
      </p>
    ) : (
      <ul className="divide-y">
        {versions.map((v) => (
          <li key={v.id} className="flex items-center gap-3 py-3" data-testid="version-row">
            <div className="min-w-0 flex-1 space-y-1">
              <p className="flex flex-wrap items-center gap-2">
                {/* A version number without a place to break wraps anywhere inside its row. */}
                <bdi dir="ltr" className="text-layout-start min-w-0 font-medium [overflow-wrap:anywhere]" data-testid="version-number">
                  {v.version_number}
                </bdi>
                <Badge variant="outline" className={versionTypeStyles[v.version_type]}>
                  {capital(v.version_type)}
                </Badge>
                {v.offline && <Badge variant="secondary">available offline</Badge>}
              </p>
              <p className="text-xs text-muted-foreground [overflow-wrap:anywhere]">
                <bdi dir="ltr">
                  {v.game_versions.join(", ")}
                  {v.loaders.length > 0 && ` · ${v.loaders.join(", ")}`}
                  {v.date_published && ` · ${formatDate(v.date_published)}`}
                </bdi>
              </p>
            </div>
            <Button size="sm" variant="outline" disabled={busy} onClick={() => install(v.id)} data-testid="version-install">
              <PlusIcon />
              {t("install.install")}
            </Button>
          </li>
        ))}
      </ul>
    );

  const galleryGrid = (
    <div className="grid grid-cols-2 gap-4">
      {gallery.map((g, i) => (
        <button key={`${g.url}-${i}`} type="button" className="flex cursor-zoom-in flex-col gap-1.5 self-start text-start" onClick={() => setImage(g.url)} data-testid="gallery-image">
          <img src={g.url} alt={g.title ?? ""} loading="lazy" className="aspect-video w-full rounded-xl border object-cover" />
          {g.title && <p dir="auto" className="text-sm [overflow-wrap:anywhere]">{g.title}</p>}
        </button>
      ))}
    </div>
  );

  const side = (
    <>
      <section className="space-y-3 rounded-2xl border p-4" data-testid="compatibility">
        <h2 className="font-medium">{t("project.compatibility")}</h2>
        <p className="text-xs text-muted-foreground">{t("project.javaEdition")}</p>
        <div className="flex flex-wrap gap-1.5">
          {games.map((g) => (
            <Badge
              key={g}
              dir="ltr"
              variant="outline"
              data-here={instance?.game === g || undefined}
              className={cn(instance?.game === g && "ring-2 ring-primary")}
            >
              {g}
            </Badge>
          ))}
        </div>
        {project.loaders.length > 0 && (
          <>
            <p className="text-xs text-muted-foreground">{t("project.platforms")}</p>
            <div className="flex flex-wrap gap-1.5">
              {project.loaders.map((l) => (
                <Badge key={l} variant="outline">
                  {capital(l)}
                </Badge>
              ))}
            </div>
          </>
        )}
        {envs.length > 0 && (
          <>
            <p className="text-xs text-muted-foreground">{t("project.environments")}</p>
            <div className="flex flex-wrap gap-1.5">
              {envs.map((e) => (
                <Badge key={e.label} variant="outline">
                  <e.icon />
                  {e.label}
                </Badge>
              ))}
            </div>
          </>
        )}
      </section>
      {linkRows.length > 0 && (
        <section className="space-y-1 rounded-2xl border p-4" data-testid="links">
          <h2 className="mb-2 font-medium">{t("project.links")}</h2>
          {linkRows.map((l) => (
            <button
              key={l.label}
              type="button"
              className="flex w-full cursor-pointer items-center gap-2 rounded-lg px-2 py-1.5 text-sm hover:bg-muted"
              onClick={() => void ApiClient.openUrl(l.url).catch(() => {})}
            >
              <l.icon className="size-4 text-muted-foreground" />
              <span className="flex-1 text-start">{t(l.label)}</span>
              <ExternalLinkIcon className="size-3.5 text-muted-foreground" />
            </button>
          ))}
        </section>
      )}
    </>
  );

  return (
    <div ref={top} data-testid="project-page" className={cn(installer.pending && "pb-40")}>
      <CatalogueColumns
        main={
          <>
            <Button variant="ghost" size="sm" className="-ms-2" onClick={onBack} data-testid="project-back">
              <ArrowLeftIcon className="rtl:-scale-x-100" />
              {t("project.backToBrowsing")}
            </Button>
            {header}
            <MessageBox message={installer.message} onClose={() => installer.setMessage(null)} />
            <Separator />
            <Tabs value={shownTab} onValueChange={(v) => setTab(v as Tab)}>
              <TabsList>
                <TabsTrigger value="description" data-testid="tab-description">
                  {t("project.description")}
                </TabsTrigger>
                <TabsTrigger value="versions" data-testid="tab-versions">
                  Versions ({versions.length})
                </TabsTrigger>
                {gallery.length > 0 && (
                  <TabsTrigger value="gallery" data-testid="tab-gallery">
                    Gallery ({gallery.length})
                  </TabsTrigger>
                )}
              </TabsList>
            </Tabs>
            <div className="rounded-2xl border p-5" data-testid="tab-body">
              {shownTab === "description" &&
                (project.body.trim() ? (
                  <MarkdownView markdown={project.body} />
                ) : (
                  <p className="text-sm text-muted-foreground">{t("project.noDescription")}</p>
                ))}
              {shownTab === "versions" && versionList}
              {shownTab === "gallery" && galleryGrid}
            </div>
          </>
        }
        side={side}
      />
      {installer.pending && (
        <ConfirmBar
          title={project.title}
          plan={installer.pending.plan}
          busy={busy}
          onCancel={installer.cancel}
          onConfirm={installer.confirm}
        />
      )}
      {dialogOpen && (
        <InstallProjectDialog hit={hitOf(project)} kind={kind} onClose={() => setDialogOpen(false)} onInstalled={onInstalled} />
      )}
      {image && <Lightbox url={image} onClose={() => setImage(null)} />}
    </div>
  );
}

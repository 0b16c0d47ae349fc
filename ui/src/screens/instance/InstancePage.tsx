// The page of one instance: its header with play, folder and delete, the outcome note of the last
// launch, and the content, files, worlds and logs tabs. Browsing content replaces the whole page with
// the catalogue's content browser or a project page until their way back.
import { useState } from "react";
import {
  ArrowLeftIcon,
  BlocksIcon,
  BoxesIcon,
  ClockIcon,
  FileTextIcon,
  FolderIcon,
  FolderOpenIcon,
  GlobeIcon,
  Trash2Icon,
  type LucideIcon,
} from "lucide-react";
import { Button } from "../../components/ui";
import { ApiClient } from "../../lib/api";
import { cn } from "../../lib/cn";
import { useTranslation } from "../../lib/i18n";
import type { ContentKind, Instance } from "../../lib/records";
import { ContentBrowser } from "../catalogue/ContentBrowser";
import { ProjectPage } from "../catalogue/ProjectPage";
import { instanceLine, PlayButton } from "../instances/InstanceCard";
import { ContentTab } from "./ContentTab";
import { FilesTab } from "./FilesTab";
import { formatUnixTime } from "./format";
import { LogsTab } from "./LogsTab";
import { WorldsTab } from "./WorldsTab";

export interface InstancePageProps {
  instance: Instance;
  // undefined while the frame is still asking whether it is installed.
  installed: boolean | undefined;
  busy: boolean;
  disabled: boolean;
  note: string | null;
  onBack: () => void;
  onPlay: (instance: Instance) => void;
  onForget: (instance: Instance) => void;
  // Puts the frame's install card away once an install into a world has settled.
  endProgress?: () => void;
  // The frame's error message. The frame's banner is not shown over this page, so a failure of a
  // start made here shows on the page itself.
  error?: string | null;
}

export type InstanceTab = "content" | "files" | "worlds" | "logs";

const TABS: { tab: InstanceTab; label: string; Icon: LucideIcon }[] = [
  { tab: "content", label: "instance.tabContent", Icon: BoxesIcon },
  { tab: "files", label: "instance.tabFiles", Icon: FolderIcon },
  { tab: "worlds", label: "instance.tabWorlds", Icon: GlobeIcon },
  { tab: "logs", label: "instance.tabLogs", Icon: FileTextIcon },
];

export function InstancePage({
  instance,
  installed,
  busy,
  disabled,
  note,
  onBack,
  onPlay,
  onForget,
  endProgress,
  error = null,
}: InstancePageProps) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<InstanceTab>("content");
  // Set once Play is pressed here: the start clears the frame's message first, so whatever message
  // comes after is that start's.
  const [played, setPlayed] = useState(false);
  const [browsing, setBrowsing] = useState<ContentKind | null>(null);
  const [project, setProject] = useState<{ kind: ContentKind; id: string } | null>(null);
  const [browseWorld, setBrowseWorld] = useState<string | null>(null);
  const [refresh, setRefresh] = useState(0);
  const raise = () => setRefresh((n) => n + 1);
  const world = (kind: ContentKind) => (kind === "datapack" ? (browseWorld ?? undefined) : undefined);

  if (project) {
    return (
      <ProjectPage
        instance={instance}
        kind={project.kind}
        projectId={project.id}
        world={world(project.kind)}
        onBack={() => setProject(null)}
        onInstalled={raise}
        endProgress={endProgress}
      />
    );
  }
  if (browsing) {
    return (
      <ContentBrowser
        instance={instance}
        kind={browsing}
        world={world(browsing)}
        onOpen={(kind, id) => setProject({ kind, id })}
        onBack={() => {
          setBrowsing(null);
          raise();
        }}
        onInstalled={raise}
        endProgress={endProgress}
      />
    );
  }

  return (
    <div className="mx-auto w-full max-w-[64rem] space-y-5 p-6" data-testid="instance-page" data-instance={instance.id}>
      <Button variant="ghost" size="sm" onClick={onBack} data-testid="instance-back">
        <ArrowLeftIcon className="rtl:-scale-x-100" />
        {t("instances.title")}
      </Button>
      <header className="flex flex-wrap items-center gap-4">
        <span className="grid size-14 shrink-0 place-items-center rounded-2xl bg-primary/10 text-primary">
          <BlocksIcon className="size-7" />
        </span>
        <div className="min-w-0 flex-1">
          <h1 dir="auto" className="text-layout-start truncate text-xl font-semibold" data-testid="instance-title">
            {instance.name}
          </h1>
          <p className="flex flex-wrap items-center gap-x-4 gap-y-1 text-sm text-muted-foreground">
            <span className="flex items-center gap-1.5">
              <BlocksIcon className="size-3.5" />
              <bdi dir="ltr">{instanceLine(instance)}</bdi>
            </span>
            <span className="flex items-center gap-1.5" data-testid="instance-played">
              <ClockIcon className="size-3.5" />
              {instance.last_played ? <bdi dir="ltr">{formatUnixTime(instance.last_played)}</bdi> : "Never played"}
            </span>
          </p>
        </div>
        <div className="flex items-center gap-2">
          <PlayButton
            installed={installed}
            busy={busy}
            disabled={disabled}
            onClick={() => {
              setPlayed(true);
              onPlay(instance);
            }}
            data-testid="instance-page-play"
          />
          <Button
            variant="outline"
            size="icon"
            title={t("instance.openFolder")}
            aria-label={t("instance.openFolder")}
            onClick={() => void ApiClient.openInstancePath(instance.id, "").catch(() => {})}
            data-testid="instance-page-folder"
          >
            <FolderOpenIcon />
          </Button>
          <Button
            variant="ghost"
            size="icon"
            title={t("instances.forget")}
            aria-label={t("instances.forget")}
            disabled={disabled}
            onClick={() => onForget(instance)}
            data-testid="instance-page-forget"
          >
            <Trash2Icon />
          </Button>
        </div>
      </header>
      {played && error && (
        <div
          role="alert"
          dir="auto"
          data-testid="instance-error"
          className="rounded-2xl border border-destructive/30 bg-destructive/10 px-4 py-3 text-sm whitespace-pre-line text-destructive"
        >
          {error}
        </div>
      )}
      {note && (
        <p className="rounded-2xl bg-muted/50 px-4 py-2 text-sm text-muted-foreground" data-testid="instance-note">
          {note.replaceAll("_", " ")}
        </p>
      )}
      <div className="grid grid-cols-4 gap-1 rounded-3xl bg-muted/50 p-1" role="tablist" data-testid="instance-tabs">
        {TABS.map(({ tab: id, label, Icon }) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            onClick={() => setTab(id)}
            className={cn(
              "flex cursor-pointer items-center justify-center gap-2 rounded-3xl px-3 py-1.5 text-sm font-medium text-muted-foreground transition-colors hover:text-foreground",
              tab === id && "bg-background text-foreground shadow-sm",
            )}
            data-testid="instance-tab"
            data-tab={id}
          >
            <Icon className="size-4" />
            {t(label)}
          </button>
        ))}
      </div>
      <div data-testid="instance-tab-body" data-tab={tab}>
        {tab === "content" && (
          <ContentTab
            key={refresh}
            instance={instance}
            onBrowse={(kind) => {
              setBrowseWorld(null);
              setBrowsing(kind);
            }}
          />
        )}
        {tab === "files" && <FilesTab instance={instance} root="" />}
        {tab === "worlds" && (
          <WorldsTab
            instance={instance}
            onBrowse={(w) => {
              setBrowseWorld(w);
              setBrowsing("datapack");
            }}
          />
        )}
        {tab === "logs" && <LogsTab instance={instance} />}
      </div>
    </div>
  );
}

// The catalogue for one instance, or for the datapacks of one of its worlds: the instance fixes the
// game version (and the loader of mods), installed results are marked, and a result goes in with one
// click, after a confirmation when it brings required dependencies.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { ArrowLeftIcon, LockIcon, PlusIcon } from "lucide-react";
import { ApiClient } from "../../lib/api";
import { cn } from "../../lib/cn";
import type { ContentKind, Installed, SearchHit } from "../../lib/records";
import { Badge, Button, Label, Separator, Switch, loaderName } from "../../components/ui";
import {
  contentKinds,
  installTarget,
  useDelayedSearch,
  useListInputs,
  usePlannedInstall,
  useQuietList,
  type InstanceRef,
} from "./catalogue";
import { CatalogueColumns, CatalogueList, CategoryList, ConfirmBar, MessageBox, ResultCard, Spinner } from "./parts";

export interface ContentBrowserProps {
  instance: InstanceRef;
  // The kind asked for; a world browses datapacks and a vanilla instance starts on resource packs.
  kind: ContentKind;
  onBack: () => void;
  // Show the project page of a result, with the browser's current kind.
  onOpen: (kind: ContentKind, projectId: string) => void;
  onInstalled: () => void;
  // Folder name of the world whose datapacks are browsed.
  world?: string;
  // The frame's progress card is put away when a world install settles.
  endProgress?: () => void;
}

function kindsFor(instance: InstanceRef, world?: string): ContentKind[] {
  if (world) return ["datapack"];
  if (instance.loader === "vanilla") return ["resourcepack", "datapack"];
  return contentKinds.map((k) => k.kind);
}

function initialKind(instance: InstanceRef, kind: ContentKind, world?: string): ContentKind {
  if (world) return "datapack";
  if (instance.loader === "vanilla") return "resourcepack";
  return kind;
}

export function ContentBrowser({ instance, kind: asked, onBack, onOpen, onInstalled, world, endProgress }: ContentBrowserProps) {
  const { t } = useTranslation();
  const inputs = useListInputs(() => initialKind(instance, asked, world));
  const { kind, query, sort, chosen, pageSize, page } = inputs;
  const [hideInstalled, setHideInstalled] = useState(false);

  const target = installTarget(instance, kind, world, endProgress);
  const [categories] = useQuietList([kind], () => ApiClient.modrinthCategories(kind).then((cs) => cs.map((c) => c.name)));
  const [installed, rereadInstalled] = useQuietList<Installed>([instance.id, kind, world], target.installed);

  const search = useDelayedSearch([instance.id, kind, query, sort, chosen, pageSize, page, world], query, () =>
    ApiClient.modrinthSearch(instance.id, kind, query, sort, chosen, inputs.limit, inputs.offset),
  );

  const installer = usePlannedInstall<SearchHit>({
    plan: (hit) => target.plan(hit.project_id),
    place: (_, plan) => target.place(plan),
    done: (hit, names, confirmed) =>
      confirmed
        ? `Installed ${names.length} file(s) for ${hit.title}`
        : `Installed ${names.length > 0 ? names.join(", ") : hit.title}`,
    fail: (hit, error) => `${hit.title}: ${error}`,
    after: () => {
      rereadInstalled();
      onInstalled();
    },
  });

  const isInstalled = (hit: SearchHit) => installed.some((e) => e.project_id === hit.project_id);
  const shown = hideInstalled ? search.hits.filter((h) => !isInstalled(h)) : search.hits;
  const busyId = installer.busy?.project_id ?? null;

  const heading = (
    <>
      <Button variant="ghost" size="sm" className="-ms-2 max-w-full" onClick={onBack} data-testid="browser-back">
        <ArrowLeftIcon className="rtl:-scale-x-100" />
        <bdi className="min-w-0 truncate" title={instance.name}>
          {instance.name}
        </bdi>
      </Button>
      {/* An unbroken instance or world name wraps anywhere inside the column. */}
      <div className="space-y-1 [overflow-wrap:anywhere]" data-testid="browser-heading">
        <h1 dir="auto" className="text-layout-start text-2xl font-semibold">{instance.name}</h1>
        <p className="text-sm text-muted-foreground">
          {world
            ? t("worlds.installingInto", { world, game: instance.game })
            : t("content.installingFor", { game: instance.game, loader: loaderName(instance.loader) })}
        </p>
      </div>
    </>
  );

  const fixed = (
    <div className="flex flex-wrap gap-2" data-testid="fixed-filters">
      <Badge variant="outline">
        <LockIcon />
        <span dir="ltr">{instance.game}</span>
      </Badge>
      {kind === "mod" && instance.loader !== "vanilla" && (
        <Badge variant="outline" data-testid="fixed-loader">
          <LockIcon />
          {loaderName(instance.loader)}
        </Badge>
      )}
    </div>
  );

  const action = (hit: SearchHit) =>
    isInstalled(hit) ? (
      <Button size="sm" variant="outline" disabled data-testid="installed">
        {t("install.installed")}
      </Button>
    ) : (
      <Button size="sm" disabled={busyId !== null} onClick={() => void installer.start(hit)} data-testid="install">
        {busyId === hit.project_id ? <Spinner /> : <PlusIcon />}
        {t("install.install")}
      </Button>
    );

  const side = (
    <>
      <div className="flex items-center justify-between gap-3 rounded-2xl border px-4 py-3">
        <Label htmlFor="hide-installed" className="font-normal">
          {t("browse.hideInstalled")}
        </Label>
        <Switch id="hide-installed" checked={hideInstalled} onCheckedChange={setHideInstalled} />
      </div>
      <section className="rounded-2xl border">
        <h2 className="px-4 py-3 text-sm font-medium">{t("discover.category")}</h2>
        <Separator />
        <div className="p-3">
          <CategoryList
            categories={categories}
            chosen={chosen}
            onToggle={inputs.tick}
            prefix="cat-"
            tall="h-[20rem]"
          />
        </div>
      </section>
    </>
  );

  return (
    <div data-testid="content-browser" className={cn(installer.pending && "pb-40")}>
      <CatalogueColumns
        main={
          <>
            {heading}
            <CatalogueList
              kinds={kindsFor(instance, world)}
              inputs={inputs}
              placeholderKey="browse.searchKind"
              search={search}
              shown={shown}
              above={
                <>
                  {fixed}
                  <MessageBox message={installer.message} onClose={() => installer.setMessage(null)} />
                </>
              }
              hint={t("browse.offlineHint")}
              nothing={`Nothing for ${instance.loader} ${instance.game}.`}
              card={(hit) => (
                <ResultCard key={hit.project_id} hit={hit} onOpen={() => onOpen(kind, hit.project_id)} action={action(hit)} />
              )}
            />
          </>
        }
        side={side}
      />
      {installer.pending && (
        <ConfirmBar
          title={installer.pending.key.title}
          plan={installer.pending.plan}
          busy={busyId !== null}
          onCancel={installer.cancel}
          onConfirm={installer.confirm}
        />
      )}
    </div>
  );
}

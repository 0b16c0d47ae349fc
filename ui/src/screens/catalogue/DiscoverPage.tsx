// The whole catalogue, for no instance in particular: kind, game version, loader and categories
// chosen freely; a result opens its project page in place of the list, or goes to an instance
// through the install dialog.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { PlusIcon } from "lucide-react";
import { ApiClient } from "../../lib/api";
import type { ContentKind, SearchHit } from "../../lib/records";
import { Button, Select, SelectContent, SelectItem, SelectTrigger, SelectValue, loaderName } from "../../components/ui";
import { contentKinds, useDelayedSearch, useListInputs, useQuietList } from "./catalogue";
import { CatalogueColumns, CatalogueList, CategoryList, FilterSection, ResultCard } from "./parts";
import { ProjectPage } from "./ProjectPage";
import { InstallProjectDialog } from "./InstallProjectDialog";

const ANY = "__any__";
const orEmpty = (v: string) => (v === ANY ? "" : v);
const allKinds = contentKinds.map((k) => k.kind);

export interface DiscoverPageProps {
  // After every successful install made from the page, its project page or its dialog.
  onInstalled: () => void;
}

export function DiscoverPage({ onInstalled }: DiscoverPageProps) {
  const { t } = useTranslation();
  const inputs = useListInputs("mod");
  const { kind, query, sort, chosen, pageSize, page, first } = inputs;
  const [game, setGameState] = useState(ANY);
  const [loader, setLoaderState] = useState(ANY);
  const [open, setOpen] = useState({ game: false, loader: false, category: true });
  const [opened, setOpened] = useState<{ kind: ContentKind; projectId: string } | null>(null);
  const [adding, setAdding] = useState<SearchHit | null>(null);

  const [categories] = useQuietList([kind], () => ApiClient.modrinthCategories(kind).then((cs) => cs.map((c) => c.name)));
  const [loaders] = useQuietList([kind], () => ApiClient.modrinthLoaders(kind));
  const [games] = useQuietList([], () => ApiClient.modrinthGameVersions());

  const search = useDelayedSearch([kind, query, sort, chosen, pageSize, page, game, loader], query, () =>
    ApiClient.modrinthDiscover(kind, orEmpty(loader), orEmpty(game), query, sort, chosen, inputs.limit, inputs.offset),
  );
  // A new kind also puts the loader back to any; the game version stays.
  const setKind = (k: ContentKind) => {
    inputs.setKind(k);
    setLoaderState(ANY);
  };

  if (opened) {
    return <ProjectPage kind={opened.kind} projectId={opened.projectId} onBack={() => setOpened(null)} onInstalled={onInstalled} />;
  }

  const side = (
    <>
      <FilterSection title={t("discover.gameVersion")} open={open.game} onToggle={() => setOpen((o) => ({ ...o, game: !o.game }))}>
        <Select value={game} onValueChange={(v) => v && first(setGameState)(v)}>
          <SelectTrigger className="w-full" data-testid="game-select">
            <SelectValue>{(v: string) => (v === ANY ? t("discover.anyVersion") : v)}</SelectValue>
          </SelectTrigger>
          <SelectContent>
            <SelectItem value={ANY}>{t("discover.anyVersion")}</SelectItem>
            {games.map((g) => (
              <SelectItem key={g} value={g}>
                {g}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
      </FilterSection>
      {kind === "mod" && (
        <FilterSection title={t("discover.loader")} open={open.loader} onToggle={() => setOpen((o) => ({ ...o, loader: !o.loader }))}>
          <Select value={loader} onValueChange={(v) => v && first(setLoaderState)(v)}>
            <SelectTrigger className="w-full" data-testid="loader-select">
              <SelectValue>{(v: string) => (v === ANY ? t("discover.anyLoader") : loaderName(v))}</SelectValue>
            </SelectTrigger>
            <SelectContent>
              <SelectItem value={ANY}>{t("discover.anyLoader")}</SelectItem>
              {loaders.map((l) => (
                <SelectItem key={l} value={l}>
                  {loaderName(l)}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
        </FilterSection>
      )}
      <FilterSection
        title={t("discover.category")}
        open={open.category}
        onToggle={() => setOpen((o) => ({ ...o, category: !o.category }))}
      >
        <CategoryList
          categories={categories}
          chosen={chosen}
          onToggle={inputs.tick}
          prefix="d-cat-"
          tall="h-[18rem]"
        />
      </FilterSection>
    </>
  );

  return (
    <div data-testid="discover-page">
      <CatalogueColumns
        main={
          <>
            <h1 className="text-2xl font-semibold">{t("discover.title")}</h1>
            <CatalogueList
              kinds={allKinds}
              inputs={{ ...inputs, setKind }}
              placeholderKey="discover.search"
              search={search}
              shown={search.hits}
              hint={t("discover.unreachableHint")}
              nothing={t("discover.nothingMatches")}
              card={(hit) => (
                <ResultCard
                  key={hit.project_id}
                  hit={hit}
                  onOpen={() => setOpened({ kind, projectId: hit.project_id })}
                  action={
                    <Button size="sm" variant="outline" onClick={() => setAdding(hit)} data-testid="add-to-instance">
                      <PlusIcon />
                      {t("discover.addToInstance")}
                    </Button>
                  }
                />
              )}
            />
          </>
        }
        side={side}
      />
      {adding && <InstallProjectDialog hit={adding} kind={kind} onClose={() => setAdding(null)} onInstalled={onInstalled} />}
    </div>
  );
}

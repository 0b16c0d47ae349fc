import { PlusIcon, SparklesIcon } from "lucide-react";
import {
  Badge,
  Button,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  LoaderLogo,
  ScrollArea,
  VanillaMark,
  loaderName,
} from "../../components/ui";
import { cn } from "../../lib/cn";
import { useTranslation } from "../../lib/i18n";
import type { Instance } from "../../lib/records";
import { rankInstances, type ConnectTarget, type RankedInstance } from "./rankInstances";

export interface ConnectDialogProps {
  target: ConnectTarget | null;
  instances: readonly Instance[];
  // The instance selected on the home page.
  preferred: number | null;
  onOpenChange: (open: boolean) => void;
  onPick: (instance: Instance) => void;
  onCreate: () => void;
}

// Past this many instances the list scrolls inside a fixed height.
const SCROLL_AFTER = 4;

function Entry({ entry, recommended, onPick }: { entry: RankedInstance; recommended: boolean; onPick: () => void }) {
  const { t } = useTranslation();
  const { instance, matches } = entry;
  return (
    <button
      type="button"
      onClick={onPick}
      data-testid="connect-entry"
      data-instance={instance.id}
      data-matches={matches}
      className={cn(
        "flex w-full cursor-pointer items-center gap-3 rounded-2xl border p-2 text-start transition-colors outline-none hover:bg-muted focus-visible:ring-[3px] focus-visible:ring-focus-halo",
        !matches && "opacity-80",
      )}
    >
      <LoaderLogo loader={instance.loader} className="size-9" />
      <span className="min-w-0 flex-1">
        <span className="flex items-center gap-2">
          <span dir="auto" className="min-w-0 truncate font-medium" data-testid="connect-name">
            {instance.name}
          </span>
          {recommended && (
            <Badge className="shrink-0" data-testid="connect-recommended">
              <SparklesIcon />
              {t("connect.recommended")}
            </Badge>
          )}
        </span>
        {/* A dimmed entry darkens its light-theme texts so that, faded, they still read at 4.5:1. */}
        <span className={cn("flex items-center gap-1.5 text-xs", matches ? "text-muted-foreground" : "text-foreground/85 dark:text-muted-foreground")}>
          <VanillaMark />
          <bdi dir="ltr" className={cn(!matches && "text-amber-800 dark:text-amber-400")} data-testid="connect-version">
            {instance.game}
          </bdi>
          <span aria-hidden="true">·</span>
          <span>{loaderName(instance.loader)}</span>
        </span>
      </span>
    </button>
  );
}

// Picks the instance to join a server with, best fit first; it holds no state of its own.
export function ConnectDialog({ target, instances, preferred, onOpenChange, onPick, onCreate }: ConnectDialogProps) {
  const { t } = useTranslation();
  if (!target) return null;
  const version = target.gameVersion || null;
  const ranked = rankInstances(instances, target, preferred);
  const recommended = version !== null && ranked[0]?.matches ? ranked[0].instance.id : null;
  const showHint = version !== null && ranked.some((e) => !e.matches);
  const list = (
    <div className="space-y-2">
      {ranked.map((entry) => (
        <Entry
          key={entry.instance.id}
          entry={entry}
          recommended={entry.instance.id === recommended}
          onPick={() => onPick(entry.instance)}
        />
      ))}
    </div>
  );
  return (
    <Dialog open onOpenChange={onOpenChange}>
      <DialogContent className="sm:max-w-[32rem]" data-testid="connect-dialog">
        <DialogHeader>
          <DialogTitle>{t("connect.title", { name: target.name })}</DialogTitle>
          <DialogDescription>
            {version !== null ? t("connect.needs", { version }) : t("connect.unknownVersion")}
          </DialogDescription>
        </DialogHeader>
        {ranked.length === 0 ? (
          <p className="rounded-2xl bg-muted p-4 text-muted-foreground" data-testid="connect-empty">
            {t("connect.noInstances")}
          </p>
        ) : ranked.length > SCROLL_AFTER ? (
          <ScrollArea className="h-[18rem] pe-2" data-testid="connect-scroll">
            {list}
          </ScrollArea>
        ) : (
          list
        )}
        {showHint && (
          <p className="text-xs text-muted-foreground" data-testid="connect-hint">
            {t("connect.viaHint", { version })}
          </p>
        )}
        <DialogFooter>
          <Button variant="outline" className="w-full" onClick={onCreate} data-testid="connect-create">
            <PlusIcon />
            {version !== null ? t("connect.createFor", { version }) : t("connect.create")}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

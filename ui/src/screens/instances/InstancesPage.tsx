import { PlusIcon } from "lucide-react";
import { Button } from "../../components/ui";
import { useTranslation } from "../../lib/i18n";
import type { Instance } from "../../lib/records";
import { InstanceCard } from "./InstanceCard";

export interface InstancesPageProps {
  instances: readonly Instance[];
  installed: Readonly<Record<number, boolean>>;
  busyOn: number | null;
  disabled: boolean;
  onOpen: (instance: Instance) => void;
  onCreate: () => void;
  onPlay: (instance: Instance) => void;
  onForget: (instance: Instance) => void;
}

export function InstancesPage({ instances, installed, busyOn, disabled, onOpen, onCreate, onPlay, onForget }: InstancesPageProps) {
  const { t } = useTranslation();
  return (
    <div className="mx-auto w-full max-w-[64rem] space-y-6 p-6" data-testid="instances-page">
      <header className="flex items-start justify-between gap-4">
        <div className="space-y-1">
          <h1 className="text-xl font-semibold">{t("instances.title")}</h1>
          <p className="text-sm text-muted-foreground" data-testid="instances-summary">
            {instances.length === 0 ? t("instances.blurb") : t("instances.count", { count: instances.length })}
          </p>
        </div>
        <Button onClick={onCreate} data-testid="instances-create">
          <PlusIcon />
          {t("instances.create")}
        </Button>
      </header>
      <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-3" data-testid="instances-grid">
        {instances.map((instance) => (
          <InstanceCard
            key={instance.id}
            instance={instance}
            installed={Object.hasOwn(installed, instance.id) ? installed[instance.id] : undefined}
            busy={busyOn === instance.id}
            disabled={disabled}
            onOpen={() => onOpen(instance)}
            onPlay={() => onPlay(instance)}
            onForget={() => onForget(instance)}
          />
        ))}
        <button
          type="button"
          onClick={onCreate}
          data-testid="instances-create-tile"
          className="flex min-h-40 cursor-pointer flex-col items-center justify-center gap-2 rounded-3xl border border-dashed text-sm text-muted-foreground transition-colors outline-none hover:bg-muted/40 hover:text-foreground focus-visible:ring-[3px] focus-visible:ring-focus-halo"
        >
          <PlusIcon className="size-5" />
          {t("instances.createInstance")}
        </button>
      </div>
    </div>
  );
}

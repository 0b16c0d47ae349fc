// The page of one instance, for now its name, the way back and its play and delete buttons; the tabs
// of content, worlds, files and logs come later.
import { ArrowLeftIcon, Trash2Icon } from "lucide-react";
import { Button, LoaderLogo } from "../../components/ui";
import { useTranslation } from "../../lib/i18n";
import type { Instance } from "../../lib/records";
import { instanceLine, playButton } from "./InstanceCard";

export interface InstancePageProps {
  instance: Instance;
  installed: boolean | undefined;
  busy: boolean;
  disabled: boolean;
  note: string | null;
  onBack: () => void;
  onPlay: (instance: Instance) => void;
  onForget: (instance: Instance) => void;
}

export function InstancePage({ instance, installed, busy, disabled, onBack, onPlay, onForget }: InstancePageProps) {
  const { t } = useTranslation();
  const play = playButton(busy, installed);
  return (
    <div className="mx-auto w-full max-w-[64rem] space-y-6 p-6" data-testid="instance-page" data-instance={instance.id}>
      <Button variant="ghost" size="sm" onClick={onBack} data-testid="instance-back">
        <ArrowLeftIcon className="rtl:-scale-x-100" />
        {t("common.back")}
      </Button>
      <div className="flex items-center gap-4">
        <LoaderLogo loader={instance.loader} />
        <div className="min-w-0 flex-1">
          <h1 className="truncate text-xl font-semibold">{instance.name}</h1>
          <p className="text-sm text-muted-foreground">
            <bdi dir="ltr">{instanceLine(instance)}</bdi>
          </p>
        </div>
        <Button
          disabled={disabled || busy}
          onClick={() => onPlay(instance)}
          data-testid="instance-page-play"
        >
          <play.Icon />
          {t(play.label)}
        </Button>
        <Button
          variant="ghost"
          size="icon"
          aria-label={t("instances.forget")}
          disabled={disabled}
          onClick={() => onForget(instance)}
          data-testid="instance-page-forget"
        >
          <Trash2Icon />
        </Button>
      </div>
    </div>
  );
}

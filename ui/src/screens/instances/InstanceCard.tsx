import type { KeyboardEvent, MouseEvent, ReactNode } from "react";
import { DownloadIcon, PlayIcon, Trash2Icon } from "lucide-react";
import { Button, LoaderLogo, loaderName, type ButtonProps } from "../../components/ui";
import { useTranslation } from "../../lib/i18n";
import { cn } from "../../lib/cn";
import type { Instance } from "../../lib/records";

export interface InstanceCardProps {
  instance: Instance;
  // undefined while the frame is still asking whether it is installed.
  installed: boolean | undefined;
  busy: boolean;
  disabled: boolean;
  onOpen: () => void;
  onPlay: () => void;
  onForget: () => void;
}

// The line under the name: "Fabric 1.21.1 · 0.16.9".
export function instanceLine(instance: Instance): string {
  const base = `${loaderName(instance.loader)} ${instance.game}`;
  return instance.loader_version ? `${base} · ${instance.loader_version}` : base;
}

// The play button's icon and text key: working while busy, else play or install-and-play.
export function playButton(busy: boolean, installed: boolean | undefined) {
  return {
    Icon: installed ? PlayIcon : DownloadIcon,
    label: busy ? "instances.working" : installed ? "instances.play" : "instances.installAndPlay",
  } as const;
}

// The play button of a card and of the instance page: "Checking…" until the installed value is
// known, then play or install-and-play, working while busy, disabled while busy or disabled.
// A Play button that cannot be pressed: a pale amber tint with a full-strength label instead of the
// usual half opacity, which leaves the label too faint to read in either theme.
export const playDisabled = "disabled:opacity-100 disabled:bg-primary/20 disabled:text-primary-foreground dark:disabled:text-primary";

export function PlayButton({
  installed,
  busy,
  disabled,
  onClick,
  ...rest
}: {
  installed: boolean | undefined;
  busy: boolean;
  disabled: boolean;
  onClick: (e: MouseEvent) => void;
  "data-testid": string;
} & Pick<ButtonProps, "size" | "className">) {
  const { t } = useTranslation();
  if (installed === undefined) {
    return (
      <Button variant="secondary" disabled {...rest}>
        {t("instances.checking")}
      </Button>
    );
  }
  const play = playButton(busy, installed);
  return (
    <Button disabled={disabled || busy} onClick={onClick} {...rest} className={cn(playDisabled, rest.className)}>
      <play.Icon />
      {t(play.label)}
    </Button>
  );
}

// A disabled button takes no pointer events, so a press on it would land on the card and open the
// instance: the box around it takes the press instead, and does nothing with it.
function Held({ className, children }: { className?: string; children: ReactNode }) {
  return (
    <span className={cn("inline-flex", className)} onClick={(e) => e.stopPropagation()}>
      {children}
    </span>
  );
}

// A whole card opens the instance; its two buttons never do, enabled or not.
export function InstanceCard({ instance, installed, busy, disabled, onOpen, onPlay, onForget }: InstanceCardProps) {
  const { t } = useTranslation();
  const only = (fn: () => void) => (e: MouseEvent) => {
    e.stopPropagation();
    fn();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
      e.preventDefault();
      onOpen();
    }
  };
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="instance-card"
      data-instance={instance.id}
      onClick={onOpen}
      onKeyDown={onKey}
      className="flex min-h-40 cursor-pointer flex-col gap-3 rounded-3xl border bg-card p-4 text-card-foreground transition-colors outline-none hover:bg-muted/40 focus-visible:ring-[3px] focus-visible:ring-focus-halo"
    >
      <LoaderLogo loader={instance.loader} />
      <div className="min-w-0">
        <p dir="auto" className="text-layout-start truncate font-medium" data-testid="instance-name">
          {instance.name}
        </p>
        <p className="truncate text-xs text-muted-foreground">
          <bdi dir="ltr">{instanceLine(instance)}</bdi>
        </p>
      </div>
      <div className="mt-auto flex items-center gap-2">
        <Held className="min-w-0 flex-1">
          <PlayButton
            installed={installed}
            busy={busy}
            disabled={disabled}
            onClick={only(onPlay)}
            size="sm"
            className="w-full min-w-0"
            data-testid="instance-play"
          />
        </Held>
        <Held>
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label={t("instances.forget")}
            title={t("instances.forget")}
            disabled={disabled}
            onClick={only(onForget)}
            data-testid="instance-forget"
          >
            <Trash2Icon />
          </Button>
        </Held>
      </div>
    </div>
  );
}

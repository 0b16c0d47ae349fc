// One hosted server: state, address (hidden until asked), chips, usage and the two actions.
import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  CheckIcon,
  CopyIcon,
  CpuIcon,
  EyeIcon,
  EyeOffIcon,
  GlobeIcon,
  HardDriveIcon,
  Loader2Icon,
  MemoryStickIcon,
  PlayIcon,
  PowerIcon,
  UsersIcon,
} from "lucide-react";
import { formatBytes } from "../../lib/api";
import { cn } from "../../lib/cn";
import { useImage } from "../../lib/image";
import { useTranslation } from "../../lib/i18n";
import { Button, LoaderLogo, Progress, VanillaMark, loaderName } from "../../components/ui";
import { copyText } from "../home/remote";
import { displayName, formatUptime, isRunning, isSuspended, isTransitioning, type HostedRow } from "./hosted";

export type OnConnect = (address: string, game: string | null, loader: string | null, name: string) => void;

const MIB = 1024 * 1024;

// The status dot and its text, shared with the strip.
export function ServerStatus({ row, colored = true }: { row: HostedRow; colored?: boolean }) {
  const { t } = useTranslation();
  const state = row.detail?.res?.state;
  const [dot, text, tone] = isSuspended(row)
    ? ["bg-destructive", t("servers.suspended"), "text-destructive"]
    : state === "starting"
      ? ["bg-amber-500", t("servers.starting"), ""]
      : state === "stopping"
        ? ["bg-amber-500", t("servers.stopping"), ""]
        : isRunning(row)
          ? ["bg-emerald-500", t("servers.running"), ""]
          : ["bg-muted-foreground/50", t("servers.offline"), ""];
  return (
    <span className="inline-flex items-center gap-1.5" data-testid="server-status">
      <span className={cn("size-2 rounded-full", dot)} />
      <span className={cn(colored && tone)}>{text}</span>
    </span>
  );
}

// The address that joining uses, and whether the server can be joined now.
export function joinTarget(row: HostedRow): string | null {
  return row.detail?.connect_address || row.detail?.address || null;
}

export function ConnectButton({ row, onConnect, variant = "default" }: { row: HostedRow; onConnect: OnConnect; variant?: "default" | "outline" }) {
  const { t } = useTranslation();
  const target = joinTarget(row);
  const joinable = row.joinable === true;
  const enabled = joinable && isRunning(row) && target !== null;
  return (
    <Button
      variant={variant}
      size="sm"
      disabled={!enabled}
      title={joinable ? undefined : t("servers.notMinecraft")}
      data-testid="server-connect"
      onClick={() => target && onConnect(target, row.detail?.game ?? null, row.loader ?? null, displayName(row))}
    >
      <PlayIcon />
      {joinable ? t("servers.connect") : t("servers.cannotJoin")}
    </Button>
  );
}

export function powerState(row: HostedRow, busy: boolean) {
  const running = isRunning(row);
  return {
    signal: running ? ("stop" as const) : ("start" as const),
    disabled: busy || !row.detail || isTransitioning(row) || isSuspended(row),
    spinning: busy || isTransitioning(row),
  };
}

export function UsageMeter({
  icon,
  label,
  value,
  limit,
  percent,
  live,
}: {
  icon: ReactNode;
  label: string;
  value: string | null;
  limit: string | null;
  percent: number;
  live: boolean;
}) {
  return (
    <div className="min-w-0 space-y-1.5" data-testid="usage-meter" data-live={live}>
      <div className="flex flex-wrap items-center justify-between gap-x-2 gap-y-0.5 text-xs">
        <span className="flex items-center gap-1.5 text-muted-foreground [&_svg]:size-3.5">
          {icon}
          {label}
        </span>
        <bdi dir="ltr" className={cn("whitespace-nowrap tabular-nums", !live && "text-muted-foreground")} data-testid="usage-value">
          {value ?? "—"}
          {limit !== null && ` / ${limit}`}
        </bdi>
      </div>
      <Progress value={Math.min(100, Math.max(0, percent))} className={cn("[&_[data-slot=progress-track]]:h-1.5", !live && "opacity-50")} />
    </div>
  );
}

function Chip({ children }: { children: ReactNode }) {
  return (
    <span className="inline-flex max-w-full min-w-0 items-center gap-1 rounded-md bg-background px-2 py-0.5 text-xs [&_svg]:size-3.5" data-testid="chip">
      {children}
    </span>
  );
}

export function ServerImage({ row, className }: { row: HostedRow; className: string }) {
  const [src, onError] = useImage(row.image);
  return src ? (
    <img src={src} alt="" onError={onError} className={cn("rounded-md object-cover", className)} />
  ) : (
    <LoaderLogo loader={row.loader} className={className} />
  );
}

export function ServerCard({
  server,
  busy,
  onPower,
  onConnect,
}: {
  server: HostedRow;
  busy: boolean;
  onPower: (signal: "start" | "stop") => void;
  onConnect: OnConnect;
}) {
  const { t } = useTranslation();
  const [shown, setShown] = useState(false);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  const d = server.detail;
  const res = d?.res ?? null;
  const running = isRunning(server);
  const plan = server.plan;
  const address = d?.address ?? null;
  const power = powerState(server, busy);

  const memLimit = res && res.memory_limit_bytes > 0 ? res.memory_limit_bytes : (plan?.memory ?? 0) * MIB;
  const diskLimit = (plan?.disk ?? 0) * MIB;

  const copy = async () => {
    if (!address || !(await copyText(address))) return;
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), 1500);
  };

  return (
    <div className="flex h-full min-w-0 flex-col gap-4 rounded-xl bg-muted/50 p-4" data-testid="server-card">
      <div className="flex min-w-0 items-center gap-3">
        <ServerImage row={server} className="size-11" />
        <div className="min-w-0">
          <div className="truncate font-semibold" data-testid="server-name">
            {displayName(server)}
          </div>
          <div className="flex items-center gap-1.5 text-xs text-muted-foreground">
            <ServerStatus row={server} />
            {running && res && (
              <>
                <span>·</span>
                <span>{t("servers.uptime", { time: formatUptime(res.uptime) })}</span>
              </>
            )}
          </div>
        </div>
      </div>
      {d?.query?.motd && <p dir="auto" className="text-layout-start truncate text-sm text-muted-foreground italic">{d.query.motd}</p>}
      <div className="flex items-center gap-2 rounded-md bg-background px-3 py-1.5 text-sm">
        <GlobeIcon className="size-4 shrink-0 text-muted-foreground" />
        <button
          type="button"
          className="min-w-0 flex-1 truncate text-start disabled:cursor-default"
          disabled={!address}
          title={shown ? t("servers.hideAddress") : t("servers.showAddress")}
          onClick={() => setShown((s) => !s)}
          data-testid="server-address"
          data-shown={shown}
        >
          {!d ? (
            "…"
          ) : address ? (
            <bdi className={cn("font-mono", !shown && "blur-[5px] select-none")}>{address}</bdi>
          ) : (
            t("servers.noAddress")
          )}
        </button>
        {address && (
          <>
            <Button
              variant="ghost"
              size="icon-sm"
              aria-label={shown ? t("servers.hideAddress") : t("servers.showAddress")}
              title={shown ? t("servers.hideAddress") : t("servers.showAddress")}
              onClick={() => setShown((s) => !s)}
            >
              {shown ? <EyeOffIcon /> : <EyeIcon />}
            </Button>
            <Button
              variant="ghost"
              size="icon-sm"
              aria-label={t("servers.copyAddress")}
              title={t("servers.copyAddress")}
              onClick={() => void copy()}
              data-testid="server-copy"
              data-copied={copied}
            >
              {copied ? <CheckIcon className="text-emerald-500" /> : <CopyIcon />}
            </Button>
          </>
        )}
      </div>
      <div className="flex flex-wrap gap-1.5">
        {d?.game && (
          <Chip>
            <VanillaMark />
            <bdi dir="ltr">{d.game}</bdi>
          </Chip>
        )}
        {server.game?.name && (
          <Chip>
            <span dir="auto" className="truncate">{server.game.name}</span>
          </Chip>
        )}
        {server.loader && <Chip>{loaderName(server.loader)}</Chip>}
        {d?.query && (
          <Chip>
            <UsersIcon />
            <bdi dir="ltr">
              {d.query.players.online}/{d.query.players.max}
            </bdi>
          </Chip>
        )}
        {plan?.title && <Chip>{plan.title}</Chip>}
      </div>
      <div className="grid grid-cols-3 gap-3">
        <UsageMeter
          icon={<CpuIcon />}
          label={t("servers.cpu")}
          value={running && res ? `${Math.round(res.cpu_absolute)}%` : null}
          limit={plan?.cpu ? `${plan.cpu}%` : null}
          percent={running && res ? res.cpu_absolute : 0}
          live={running}
        />
        <UsageMeter
          icon={<MemoryStickIcon />}
          label={t("servers.ram")}
          value={running && res ? formatBytes(res.memory_bytes) : null}
          limit={memLimit > 0 ? formatBytes(memLimit) : null}
          percent={running && res && memLimit > 0 ? (res.memory_bytes / memLimit) * 100 : 0}
          live={running}
        />
        <UsageMeter
          icon={<HardDriveIcon />}
          label={t("servers.disk")}
          value={res ? formatBytes(res.disk_bytes) : null}
          limit={diskLimit > 0 ? formatBytes(diskLimit) : null}
          percent={res && diskLimit > 0 ? (res.disk_bytes / diskLimit) * 100 : 0}
          live={running}
        />
      </div>
      <div className="mt-auto flex gap-2">
        <ConnectButton row={server} onConnect={onConnect} />
        <Button variant="outline" size="sm" disabled={power.disabled} onClick={() => onPower(power.signal)} data-testid="server-power">
          {power.spinning ? <Loader2Icon className="animate-spin" /> : <PowerIcon />}
          {power.signal === "stop" ? t("servers.stop") : t("servers.start")}
        </Button>
      </div>
    </div>
  );
}

// A small stand-in for the frame, for tests only: the state the flows of the instances area run on,
// loaded from the native side, with the instances page, the instance page, the banner, the Stop button
// and buttons that join the fixture's servers. Vitest drives `useFlowsFrame`, the harness `FlowsFrame`.
import { useEffect, useRef, useState } from "react";
import { ApiClient, ApiEvents } from "../lib/api";
import type { AccountSummary, Instance, InstallProgress, VersionSummary } from "../lib/records";
import { specOf } from "../lib/spec";
import {
  FlowDialogs,
  InstancePage,
  InstancesPage,
  StopButton,
  useGameFlows,
  type FrameStatus,
} from "../screens/instances";

export function useFlowsFrame() {
  const [instances, setInstances] = useState<Instance[]>([]);
  const [installed, setInstalled] = useState<Record<number, boolean>>({});
  const [accounts, setAccounts] = useState<AccountSummary[]>([]);
  const [versions, setVersions] = useState<VersionSummary[]>([]);
  const [selectedInstance, selectInstance] = useState<number | null>(null);
  const [openInstance, setOpenInstance] = useState<number | null>(null);
  const [status, setStatus] = useState<FrameStatus>("idle");
  const [busyOn, setBusyOn] = useState<number | null>(null);
  const [runningOn, setRunningOn] = useState<number | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [log, setLog] = useState<string[]>([]);
  const logCount = useRef(0);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [error, setError] = useState<string | null>(null);

  async function refreshInstances() {
    const list = await ApiClient.listInstances();
    setInstances(list);
    selectInstance((id) => (list.some((i) => i.id === id) ? id : (list[0]?.id ?? null)));
    const flags = await Promise.all(list.map((i) => ApiClient.isInstalled(specOf(i)).catch(() => false)));
    setInstalled(Object.fromEntries(list.map((i, n) => [i.id, flags[n]])));
  }

  useEffect(() => {
    ApiClient.listVersions().then(setVersions, (e) => setError(String(e)));
    ApiClient.listAccounts().then(setAccounts, (e) => setError(String(e)));
    refreshInstances().catch((e) => setError(String(e)));
    const subs = [
      ApiEvents.installProgress(setProgress),
      ApiEvents.installDone(() => {
        setStatus((s) => (s === "installing" ? "idle" : s));
        setProgress(null);
      }),
      ApiEvents.gameLog((line) => {
        logCount.current += 1;
        setLog((l) => [...l.slice(-800), line]);
      }),
      ApiEvents.gameExit(() => setStatus("idle")),
    ];
    return () => subs.forEach((s) => void s.then((off) => off()));
  }, []);

  const flows = useGameFlows({
    instances,
    installed,
    account: accounts[0] ?? null,
    selectedInstance,
    openInstance,
    status,
    setError,
    setStatus,
    setBusyOn,
    setRunningOn,
    setNote,
    clearProgress: () => setProgress(null),
    clearLog: () => setLog([]),
    logMark: () => logCount.current,
    keepLogSince: (mark) => {
      const newer = logCount.current - mark;
      setLog((l) => (newer > 0 ? l.slice(-newer) : []));
    },
    selectInstance,
    closeInstance: () => setOpenInstance(null),
    refreshInstances,
    refreshJava: () => void ApiClient.listJava().catch(() => {}),
  });

  return {
    flows,
    instances,
    installed,
    versions,
    selectedInstance,
    selectInstance,
    openInstance,
    setOpenInstance,
    status,
    busyOn,
    runningOn,
    note,
    log,
    progress,
    error,
  };
}

export interface FixtureServer {
  address: string;
  gameVersion: string | null;
  loader: string | null;
  name: string;
}

export function FlowsFrame({ servers = [] }: { servers?: FixtureServer[] }) {
  const s = useFlowsFrame();
  const open = s.instances.find((i) => i.id === s.openInstance) ?? null;
  const disabled = s.status !== "idle";
  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <header className="flex h-11 shrink-0 items-center gap-3 border-b px-4 text-sm" dir="ltr">
        <span data-testid="status">{s.status}</span>
        {s.status === "running" && <StopButton {...s.flows.stop} />}
        <span data-testid="note">{s.note ?? ""}</span>
        <span data-testid="selected">{s.selectedInstance ?? ""}</span>
        {servers.map((server, i) => (
          <button
            key={i}
            type="button"
            data-testid={`join-${i}`}
            className="rounded-md border px-2 py-1"
            onClick={() => s.flows.onConnect(server.address, server.gameVersion, server.loader, server.name)}
          >
            {server.name}
          </button>
        ))}
      </header>
      <main className="flex-1 overflow-auto">
        {open ? (
          <InstancePage
            instance={open}
            installed={s.installed[open.id]}
            busy={s.busyOn === open.id}
            disabled={disabled}
            note={s.note}
            onBack={() => s.setOpenInstance(null)}
            onPlay={s.flows.onPlay}
            onForget={s.flows.onForget}
          />
        ) : (
          <>
            {s.error && (
              <div
                className="mx-auto mt-4 max-w-[64rem] rounded-2xl bg-destructive/10 p-3 text-sm whitespace-pre-line text-destructive"
                data-testid="banner"
              >
                {s.error}
              </div>
            )}
            <InstancesPage
              instances={s.instances}
              installed={s.installed}
              busyOn={s.busyOn}
              disabled={disabled}
              onOpen={(i) => {
                s.selectInstance(i.id);
                s.setOpenInstance(i.id);
              }}
              onCreate={s.flows.openCreate}
              onPlay={s.flows.onPlay}
              onForget={s.flows.onForget}
            />
          </>
        )}
      </main>
      <FlowDialogs flows={s.flows} instances={s.instances} versions={s.versions} preferred={s.selectedInstance} />
    </div>
  );
}

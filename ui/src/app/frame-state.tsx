// The state the frame shares with its pages and dialogs, in one place: what it holds, how it is
// loaded at start and kept current through the native events. Screens read it with useFrame() (or
// get pieces of it as props) and change it only through the setters and refreshes here.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { ApiClient, ApiEvents } from "../lib/api";
import { errorText, type Unlisten } from "../lib/shell";
import { keepAccount } from "../lib/accounts";
import { trackAppStart } from "../lib/usage";
import type * as R from "../lib/records";
import { specOf } from "../lib/spec";
import { appendLog, cutLine, keepInstance, LOG_KEPT, LOG_UNITS_KEPT, type Status, type View } from "./frame";

export interface FrameState {
  view: View;
  openInstanceId: number | null;
  instances: R.Instance[];
  installed: Record<number, boolean>;
  selectedInstanceId: number | null;
  accounts: R.AccountSummary[];
  selectedAccount: R.AccountSummary | null;
  nuvraAccount: R.NuvraAccount | null;
  signingIn: boolean;
  status: Status;
  busyOn: number | null;
  // The instance of the last launch: the game the title bar names while it runs (busyOn is cleared
  // once the launch has answered, and the selection may be another instance).
  runningOn: number | null;
  note: R.SessionOutcome | null;
  log: string[];
  consoleOpen: boolean;
  progress: R.InstallProgress | null;
  error: string | null;
  versions: R.VersionSummary[];
  store: R.StoreStats | null;
  javas: R.JavaSummary[];
  settingsOpen: boolean;
  accountsOpen: boolean;
}

export interface Frame extends FrameState {
  // Derived values.
  openInstance: R.Instance | null;
  selectedInstance: R.Instance | null;
  busyInstance: R.Instance | null;
  runningInstance: R.Instance | null;
  signedIn: boolean;
  running: boolean;
  disabled: boolean;

  // A sidebar button: closes the instance page and shows the view.
  showView(view: View): void;
  // The instances page: selects the instance and opens its page.
  openInstancePage(id: number): void;
  closeInstancePage(): void;
  selectInstance(id: number | null): void;
  selectAccount(account: R.AccountSummary): void;
  setSigningIn(open: boolean): void;
  setStatus(status: Status | ((status: Status) => Status)): void;
  setBusyOn(id: number | null): void;
  setRunningOn(id: number | null): void;
  setNote(note: R.SessionOutcome | null): void;
  clearLog(): void;
  // A mark in the game's output; keepLogSince drops the lines from before it.
  logMark(): number;
  keepLogSince(mark: number): void;
  setConsoleOpen(open: boolean): void;
  setError(error: string | null): void;
  // Puts the progress card away (installs that send no "install:done" call it when they settle).
  endProgress(): void;
  setSettingsOpen(open: boolean): void;
  setAccountsOpen(open: boolean): void;

  // Refreshes. The account and instance refreshes reject with the failure's text; the rest swallow.
  refreshAccounts(): Promise<void>;
  refreshInstances(): Promise<void>;
  refreshNuvraAccount(): Promise<void>;
  refreshJava(): Promise<void>;
  refreshStore(): Promise<void>;
}

const FrameContext = createContext<Frame | null>(null);
export const FrameProvider = FrameContext.Provider;

export function useFrame(): Frame {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error("useFrame outside the frame");
  return frame;
}

// A counter per kind of refresh: an answer that comes after a newer refresh started is dropped.
interface Generation {
  next(): number;
  current(g: number): boolean;
}
function useGeneration(): Generation {
  const n = useRef(0);
  return useMemo(() => ({ next: () => ++n.current, current: (g: number) => g === n.current }), []);
}

// The answer for refresh `g`, or undefined once a newer one has started (a failure is then dropped too).
async function latest<T>(gen: Generation, g: number, call: Promise<T>): Promise<T | undefined> {
  try {
    const v = await call;
    return gen.current(g) ? v : undefined;
  } catch (e) {
    if (gen.current(g)) throw e;
    return undefined;
  }
}

// Lines of "game:log" are gathered and appended once per animation frame: a chatty game costs one
// redraw per frame, not one per line. Every line counts towards a mark, so a start can keep only the
// lines that came after it.
interface LogLines {
  log: string[];
  push(line: string): void;
  clear(): void;
  mark(): number;
  keepSince(mark: number): void;
}
function useLogLines(): LogLines {
  const [log, setLog] = useState<string[]>([]);
  const pending = useRef<string[]>([]);
  const pendingUnits = useRef(0);
  const scheduled = useRef<number | null>(null);
  const count = useRef(0);
  const flush = useCallback(() => {
    scheduled.current = null;
    const lines = pending.current;
    pending.current = [];
    pendingUnits.current = 0;
    setLog((held) => appendLog(held, lines));
  }, []);
  const push = useCallback(
    (line: string) => {
      count.current += 1;
      const shown = cutLine(line);
      pending.current.push(shown);
      pendingUnits.current += shown.length;
      // Only the newest window's worth can show, so a flood between two frames stays bounded.
      if (pending.current.length > 2 * (LOG_KEPT + 1) || pendingUnits.current > 2 * LOG_UNITS_KEPT) {
        pending.current = appendLog([], pending.current);
        pendingUnits.current = pending.current.reduce((n, l) => n + l.length, 0);
      }
      if (scheduled.current === null) scheduled.current = requestAnimationFrame(flush);
    },
    [flush],
  );
  const mark = useCallback(() => count.current, []);
  // The newest lines are the pending ones, then the end of what is held.
  const keepSince = useCallback((m: number) => {
    const newer = Math.max(0, count.current - m);
    pending.current = newer > 0 ? pending.current.slice(-newer) : [];
    pendingUnits.current = pending.current.reduce((n, l) => n + l.length, 0);
    const held = newer - pending.current.length;
    setLog((lines) => (held > 0 ? lines.slice(-held) : []));
  }, []);
  const clear = useCallback(() => keepSince(count.current), [keepSince]);
  useEffect(() => () => void (scheduled.current !== null && cancelAnimationFrame(scheduled.current)), []);
  return useMemo(() => ({ log, push, clear, mark, keepSince }), [log, push, clear, mark, keepSince]);
}

export function useFrameState(): Frame {
  const [view, setView] = useState<View>("home");
  const [openInstanceId, setOpenInstanceId] = useState<number | null>(null);
  const [instanceList, setInstanceList] = useState<{ list: R.Instance[]; selected: number | null }>({ list: [], selected: null });
  const [installed, setInstalled] = useState<Record<number, boolean>>({});
  const [accountList, setAccountList] = useState<{ list: R.AccountSummary[]; selected: R.AccountSummary | null }>({
    list: [],
    selected: null,
  });
  const [nuvraAccount, setNuvraAccount] = useState<R.NuvraAccount | null>(null);
  const [signingIn, setSigningIn] = useState(false);
  const [status, setStatus] = useState<Status>("idle");
  const [busyOn, setBusyOn] = useState<number | null>(null);
  const [runningOn, setRunningOn] = useState<number | null>(null);
  const [note, setNote] = useState<R.SessionOutcome | null>(null);
  const lines = useLogLines();
  const { log, push: pushLog, clear: clearLog } = lines;
  const [consoleOpen, setConsoleOpen] = useState(false);
  const [progress, setProgress] = useState<R.InstallProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [versions, setVersions] = useState<R.VersionSummary[]>([]);
  const [store, setStore] = useState<R.StoreStats | null>(null);
  const [javas, setJavas] = useState<R.JavaSummary[]>([]);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [accountsOpen, setAccountsOpen] = useState(false);

  const accountsGen = useGeneration();
  const instancesGen = useGeneration();
  const nuvraGen = useGeneration();

  const refreshAccounts = useCallback(async () => {
    const g = accountsGen.next();
    try {
      await ApiClient.ensureStarterAccount();
    } catch {
      // The starter account is a convenience; the list below tells what exists.
    }
    const list = await latest(accountsGen, g, ApiClient.listAccounts());
    if (!list) return;
    setAccountList((prev) => ({ list, selected: keepAccount(prev.selected, list) }));
  }, [accountsGen]);

  const refreshInstances = useCallback(async () => {
    const g = instancesGen.next();
    const list = await latest(instancesGen, g, ApiClient.listInstances());
    if (!list) return;
    setInstanceList((prev) => ({ list, selected: keepInstance(prev.selected, list) }));
    const flags = await Promise.all(list.map((i) => ApiClient.isInstalled(specOf(i)).then((v) => v === true, () => false)));
    if (!instancesGen.current(g)) return;
    setInstalled(Object.fromEntries(list.map((i, n) => [i.id, flags[n]])));
  }, [instancesGen]);

  const refreshNuvraAccount = useCallback(async () => {
    const g = nuvraGen.next();
    const account = await ApiClient.nuvraAccount().catch(() => null);
    if (nuvraGen.current(g)) setNuvraAccount(account ?? null);
  }, [nuvraGen]);

  const refreshJava = useCallback(() => ApiClient.listJava().then(setJavas, () => {}), []);
  const refreshStore = useCallback(() => ApiClient.storeStats().then(setStore, () => {}), []);

  // Start-up: every call at once, in this order, none waiting for another.
  useEffect(() => {
    let gone = false;
    void refreshNuvraAccount();
    trackAppStart();
    ApiClient.listVersions().then(
      (v) => !gone && setVersions(v),
      (e) => !gone && setError(errorText(e)),
    );
    void refreshStore();
    void refreshJava();
    refreshAccounts().catch((e) => !gone && setError(errorText(e)));
    refreshInstances().catch((e) => !gone && setError(errorText(e)));

    const subscriptions: Promise<Unlisten>[] = [
      ApiEvents.installProgress((p) => setProgress(p)),
      ApiEvents.installDone(() => {
        setStatus((s) => (s === "installing" ? "idle" : s));
        setProgress(null);
        void refreshStore();
        void refreshJava();
      }),
      ApiEvents.gameLog((line) => pushLog(String(line))),
      ApiEvents.gameExit(() => setStatus("idle")),
    ];
    return () => {
      gone = true;
      for (const s of subscriptions) void s.then((off) => off());
    };
  }, [refreshNuvraAccount, refreshStore, refreshJava, refreshAccounts, refreshInstances, pushLog]);

  const showView = useCallback((v: View) => {
    setOpenInstanceId(null);
    setView(v);
  }, []);
  const selectInstance = useCallback((id: number | null) => setInstanceList((prev) => ({ ...prev, selected: id })), []);
  const openInstancePage = useCallback(
    (id: number) => {
      selectInstance(id);
      setOpenInstanceId(id);
    },
    [selectInstance],
  );
  const closeInstancePage = useCallback(() => setOpenInstanceId(null), []);
  const selectAccount = useCallback((a: R.AccountSummary) => setAccountList((prev) => ({ ...prev, selected: a })), []);
  const endProgress = useCallback(() => setProgress(null), []);

  const instances = instanceList.list;
  const byId = (id: number | null) => (id === null ? null : (instances.find((i) => i.id === id) ?? null));

  return {
    view,
    openInstanceId,
    instances,
    installed,
    selectedInstanceId: instanceList.selected,
    accounts: accountList.list,
    selectedAccount: accountList.selected,
    nuvraAccount,
    signingIn,
    status,
    busyOn,
    runningOn,
    note,
    log,
    consoleOpen,
    progress,
    error,
    versions,
    store,
    javas,
    settingsOpen,
    accountsOpen,

    openInstance: byId(openInstanceId),
    selectedInstance: byId(instanceList.selected),
    busyInstance: byId(busyOn),
    runningInstance: byId(runningOn),
    signedIn: nuvraAccount !== null,
    running: status === "running",
    disabled: status !== "idle",

    showView,
    openInstancePage,
    closeInstancePage,
    selectInstance,
    selectAccount,
    setSigningIn,
    setStatus,
    setBusyOn,
    setRunningOn,
    setNote,
    clearLog,
    logMark: lines.mark,
    keepLogSince: lines.keepSince,
    setConsoleOpen,
    setError,
    endProgress,
    setSettingsOpen,
    setAccountsOpen,

    refreshAccounts,
    refreshInstances,
    refreshNuvraAccount,
    refreshJava,
    refreshStore,
  };
}

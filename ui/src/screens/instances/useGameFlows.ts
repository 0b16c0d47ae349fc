// The flows that start, stop or remove a game: install before play, play, join a server (through the
// connect dialog or an instance made for the server), stop, and delete with its confirmation. They run
// on the frame's state, which the frame hands in on every render; after each await they read the
// newest values handed in.
import { useEffect, useRef, useState } from "react";
import type { Status as FrameStatus } from "../../app/frame";
import { ApiClient } from "../../lib/api";
import { useTranslation } from "../../lib/i18n";
import type { AccountSummary, Instance, SessionOutcome } from "../../lib/records";
import { specOf } from "../../lib/spec";
import { trackServerJoin } from "../../lib/usage";
import type { CreateInstanceDialogProps } from "./CreateInstanceDialog";
import type { ConnectDialogProps } from "./ConnectDialog";
import type { DeleteInstanceDialogProps } from "./DeleteInstanceDialog";
import { cleanServerName, isJoinAddress, joinInstanceName, joinLoader } from "./join";
import type { ConnectTarget } from "./rankInstances";

export type { FrameStatus };

// What the flows take from the frame.
export interface FlowFrame {
  instances: readonly Instance[];
  // Instance id to installed; an id that is absent is still being checked.
  installed: Readonly<Record<number, boolean>>;
  // The selected game account.
  account: AccountSummary | null;
  selectedInstance: number | null;
  openInstance: number | null;
  status: FrameStatus;
  setError: (text: string | null) => void;
  setStatus: (status: FrameStatus | ((status: FrameStatus) => FrameStatus)) => void;
  setBusyOn: (id: number | null) => void;
  // The instance whose game is starting: the title bar names it while the game runs.
  setRunningOn: (id: number | null) => void;
  // The session outcome of the last launch.
  setNote: (note: SessionOutcome | null) => void;
  clearProgress: () => void;
  clearLog: () => void;
  // A mark in the game's output, and keeping only the lines that came after one.
  logMark: () => number;
  keepLogSince: (mark: number) => void;
  selectInstance: (id: number | null) => void;
  // Closes the instance page; the view underneath stays what it was.
  closeInstance: () => void;
  // The instance refresh: resolves once the list and the installed map are replaced, rejects with the
  // error text. It never touches the banner; the flows do.
  refreshInstances: () => Promise<void>;
  refreshJava: () => void;
}

export interface GameFlows {
  onPlay: (instance: Instance) => void;
  onConnect: (address: string, gameVersion: string | null, loader: string | null, name: string) => void;
  onForget: (instance: Instance) => void;
  // The create dialog without presets (sidebar, home page, instances page).
  openCreate: () => void;
  stop: { armed: boolean; onClick: () => void };
  createDialog: Omit<CreateInstanceDialogProps, "versions">;
  connectDialog: Omit<ConnectDialogProps, "instances" | "preferred">;
  deleteDialog: DeleteInstanceDialogProps;
}

const FAILURE_LINES = 3;

export function useGameFlows(frame: FlowFrame): GameFlows {
  const { t } = useTranslation();
  const latest = useRef(frame);
  latest.current = frame;
  const [target, setTarget] = useState<ConnectTarget | null>(null);
  // A connect target waiting for the instance the create dialog is to make.
  const pendingJoin = useRef<ConnectTarget | null>(null);
  const [createOpen, setCreateOpen] = useState(false);
  const [presets, setPresets] = useState<{ game: string | null; loader: string | null }>({ game: null, loader: null });
  const [armed, setArmed] = useState(false);
  const [deleteTarget, setDeleteTarget] = useState<Instance | null>(null);
  const [deleting, setDeleting] = useState(false);

  useEffect(() => {
    if (frame.status !== "running") setArmed(false);
  }, [frame.status]);

  const fail = (e: unknown) => latest.current.setError(String(e));

  async function refresh() {
    await latest.current.refreshInstances().catch(fail);
  }

  // Answers whether the instance may start. A game that runs meanwhile stays running: only a frame
  // that was idle shows "installing", and only "installing" goes back to idle.
  async function installFirst(instance: Instance): Promise<boolean> {
    const f = latest.current;
    f.setError(null);
    f.setBusyOn(instance.id);
    f.setStatus((s) => (s === "idle" ? "installing" : s));
    try {
      const done = await ApiClient.install(specOf(instance));
      if (done.failures.length > 0) {
        f.setError(done.failures.slice(0, FAILURE_LINES).join("\n"));
        return false;
      }
      return await ApiClient.isInstalled(specOf(instance));
    } catch (e) {
      fail(e);
      return false;
    } finally {
      const g = latest.current;
      g.setStatus((s) => (s === "installing" ? "idle" : s));
      g.clearProgress();
      g.setBusyOn(null);
      await refresh();
    }
  }

  // The one start of a game: play from any page, install and play, and every join.
  async function start(instance: Instance, join: string | null) {
    const checked = latest.current.account;
    if (!checked) {
      latest.current.setError(t("home.needAccount"));
      return;
    }
    if (latest.current.installed[instance.id] !== true && !(await installFirst(instance))) return;
    const f = latest.current;
    const account = f.account ?? checked;
    // While a game runs, its pill, Stop, log and note stay until this launch is taken: the native
    // side refuses a second game, and a refusal changes nothing of the one that runs.
    const another = f.status === "running";
    const mark = f.logMark();
    f.setError(null);
    if (!another) {
      f.clearLog();
      f.setNote(null);
      f.setStatus("running");
      f.setRunningOn(instance.id);
    }
    f.setBusyOn(instance.id);
    let note: SessionOutcome;
    try {
      note = await ApiClient.launch(specOf(instance), account.username, account.server, null, instance.id, join);
    } catch (e) {
      fail(e);
      if (!another) latest.current.setStatus("idle");
      latest.current.setBusyOn(null);
      return;
    }
    const g = latest.current;
    if (another) {
      // The other game had ended by the time this one was taken: its lines go, this one's stay.
      g.keepLogSince(mark);
      g.setStatus("running");
      g.setRunningOn(instance.id);
    }
    g.setNote(note);
    // The game runs whatever the refresh answers: a failure goes to the banner alone.
    await refresh();
    latest.current.refreshJava();
    latest.current.setBusyOn(null);
  }

  async function joinWith(instance: Instance, server: ConnectTarget) {
    setTarget(null);
    trackServerJoin(instance.loader, instance.game);
    await start(instance, server.address);
  }

  async function connect(address: string, gameVersion: string | null, rawLoader: string | null, name: string) {
    const f = latest.current;
    if (!isJoinAddress(address)) {
      f.setError(t("connect.badAddress", { address }));
      return;
    }
    const loader = joinLoader(rawLoader);
    const version = gameVersion || null;
    const server: ConnectTarget = { address, gameVersion: version, loader, name };
    if (version === null || f.instances.some((i) => i.game === version)) {
      setTarget(server);
      return;
    }
    let created: Instance;
    try {
      const instanceName = joinInstanceName(cleanServerName(name, address), version, f.instances);
      created = await ApiClient.createInstance(instanceName, version, loader ?? "vanilla", null);
      await latest.current.refreshInstances();
    } catch (e) {
      fail(e);
      return;
    }
    latest.current.selectInstance(created.id);
    await joinWith(created, server);
  }

  async function created(instance: Instance) {
    const join = pendingJoin.current;
    pendingJoin.current = null;
    await refresh();
    latest.current.selectInstance(instance.id);
    if (join) await joinWith(instance, join);
  }

  function closeCreate() {
    setCreateOpen(false);
    setPresets({ game: null, loader: null });
    latest.current.setError(null);
    // Closed without making an instance: back to the connect dialog for the same server.
    if (pendingJoin.current) {
      setTarget(pendingJoin.current);
      pendingJoin.current = null;
    }
  }

  async function confirmDelete() {
    const doomed = deleteTarget;
    if (!doomed || deleting) return;
    latest.current.setError(null);
    setDeleting(true);
    try {
      await ApiClient.deleteInstance(doomed.id);
      const f = latest.current;
      if (f.openInstance === doomed.id) f.closeInstance();
      if (f.selectedInstance === doomed.id) f.selectInstance(null);
      setDeleteTarget(null);
      await refresh();
    } catch (e) {
      fail(e);
    } finally {
      setDeleting(false);
    }
  }

  return {
    onPlay: (instance) => void start(instance, null),
    onConnect: (address, gameVersion, loader, name) => void connect(address, gameVersion, loader, name),
    onForget: (instance) => setDeleteTarget(instance),
    openCreate: () => {
      pendingJoin.current = null;
      setPresets({ game: null, loader: null });
      setCreateOpen(true);
    },
    stop: {
      armed,
      onClick: () => {
        if (!armed) {
          setArmed(true);
          return;
        }
        setArmed(false);
        ApiClient.stopGame().catch(fail);
      },
    },
    createDialog: {
      open: createOpen,
      onOpenChange: (open) => (open ? setCreateOpen(true) : closeCreate()),
      onCreated: (instance) => void created(instance),
      presetGame: presets.game,
      presetLoader: presets.loader,
    },
    connectDialog: {
      target,
      onOpenChange: (open) => !open && setTarget(null),
      onPick: (instance) => target && void joinWith(instance, target),
      onCreate: () => {
        if (!target) return;
        pendingJoin.current = target;
        setPresets({ game: target.gameVersion, loader: target.loader });
        setTarget(null);
        setCreateOpen(true);
      },
    },
    deleteDialog: {
      target: deleteTarget,
      deleting,
      onCancel: () => setDeleteTarget(null),
      onConfirm: () => void confirmDelete(),
    },
  };
}

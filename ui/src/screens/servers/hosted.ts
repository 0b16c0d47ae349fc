// The user's hosted servers as the servers page and the home strip show them: the list, each
// server's detail as it arrives, the first error, and the power requests.
import { useCallback, useEffect, useRef, useState } from "react";
import { ApiClient } from "../../lib/api";
import type { Detail, Server } from "../../lib/records";

export type HostedRow = Server & { detail?: Detail };

export const isTransitioning = (row: HostedRow) =>
  row.detail?.res?.state === "starting" || row.detail?.res?.state === "stopping";
export const isSuspended = (row: HostedRow) => row.detail?.res?.is_suspended === true || row.status === "SUSPENDED";
export const isRunning = (row: HostedRow) => row.detail?.res?.state === "running";

// The name trimmed, or "#" and the id when there is none.
export function displayName(row: Server): string {
  return row.name?.trim() || `#${row.id}`;
}

// "59s", "59m", "1h 0m", "1d 1h" of a time in milliseconds.
export function formatUptime(ms: number): string {
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  return `${Math.floor(s / 86400)}d ${Math.floor((s % 86400) / 3600)}h`;
}

const POWER_REFRESH_MS = 1500;

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function useHostedServers(signedIn: boolean) {
  const [rows, setRows] = useState<HostedRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<number | null>(null);
  // Every refresh (and signing out, and leaving the view) starts a new generation; answers of an
  // older one are dropped, so a slow detail never overwrites a newer one.
  const generation = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const refresh = useCallback(async () => {
    const gen = ++generation.current;
    const current = () => gen === generation.current;
    if (!signedIn) {
      setRows(null);
      return;
    }
    setError(null);
    let list: Server[];
    try {
      list = await ApiClient.nuvraServers();
    } catch (e) {
      if (!current()) return;
      setRows([]);
      setError(errorText(e));
      return;
    }
    if (!current()) return;
    setRows(list);
    for (const server of list) {
      const record = (text: string) => setError((shown) => shown ?? `${server.name ?? server.id}: ${text}`);
      ApiClient.nuvraServerDetail(server.id).then(
        (detail) => {
          if (!current()) return;
          if (detail.error) record(detail.error);
          setRows((rs) => rs && rs.map((r) => (r.id === server.id ? { ...r, detail } : r)));
        },
        (e) => current() && record(errorText(e)),
      );
    }
  }, [signedIn]);

  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;

  useEffect(() => {
    void refresh();
    return () => {
      generation.current++;
    };
  }, [refresh]);

  useEffect(() => () => clearTimeout(timer.current), []);

  const power = useCallback(async (id: number, signal: "start" | "stop") => {
    setBusy(id);
    setError(null);
    try {
      await ApiClient.nuvraServerPower(id, signal);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => void refreshRef.current(), POWER_REFRESH_MS);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  }, []);

  return { rows, error, setError, refresh, busy, power };
}

// The frame's rules that need no React: the selections after a refresh, the console's line window
// and the progress card's presentation. (The spec of an instance is lib/spec.ts's `specOf`.)
import { formatBytes } from "../lib/api";
import type { Instance, InstallProgress } from "../lib/records";

export type View = "home" | "instances" | "discover" | "servers";
export type Status = "idle" | "installing" | "running";

// The selected instance after a new list: the same id if it is still there, else the first, else none.
export function keepInstance(selected: number | null, list: Instance[]): number | null {
  return list.find((i) => i.id === selected)?.id ?? list[0]?.id ?? null;
}

// Each line joins the newest 800 held so far, so at most 801 lines are held. Appending a batch at
// once gives the same window as appending its lines one by one.
export const LOG_KEPT = 800;
export function appendLog(held: string[], lines: string[]): string[] {
  if (lines.length === 0) return held;
  return held.concat(lines).slice(-(LOG_KEPT + 1));
}

// Installer stages: marked "processors" by name, or a payload that carries a stage label in
// "current" (not a download address) and no byte counts.
export function isStage(p: InstallProgress & { phase?: string }): boolean {
  if (p.phase === "processors") return true;
  return !!p.current && !/^https?:\/\//i.test(p.current) && !p.total_bytes;
}

export interface ProgressView {
  text: string;
  counter: string;
  percent: number;
}

type Translate = (key: string, values?: Record<string, unknown>) => string;

const ratio = (part: number, whole: number) => (whole > 0 ? Math.min(100, (part / whole) * 100) : 0);

export function progressView(p: InstallProgress, t: Translate, locale: string): ProgressView {
  if (isStage(p)) {
    return { text: p.current || t("download.preparing"), counter: `${p.done}/${p.total}`, percent: ratio(p.done, p.total) };
  }
  const counts = { done: p.done.toLocaleString(locale), total: p.total.toLocaleString(locale) };
  const text = t(p.waiting ? "download.filesWaiting" : "download.files", counts);
  if (p.total_bytes > 0) {
    return { text, counter: `${formatBytes(p.bytes)} / ${formatBytes(p.total_bytes)}`, percent: ratio(p.bytes, p.total_bytes) };
  }
  return { text, counter: formatBytes(p.bytes), percent: ratio(p.done, p.total) };
}

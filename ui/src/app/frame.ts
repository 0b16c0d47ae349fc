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

// Each line joins the newest 800 held so far, so at most 801 lines are held, and together they hold
// at most LOG_UNITS_KEPT (UTF-16 code units, as the page stores text: two bytes each at most), the
// newest first to stay. A line longer than LOG_LINE_MAX is cut with CUT_MARK (the native side cuts
// the game's lines the same way, counting bytes, which are never fewer than code units). Appending a
// batch at once gives the same window as appending its lines one by one.
export const LOG_KEPT = 800;
export const LOG_LINE_MAX = 8 * 1024;
export const LOG_UNITS_KEPT = 512 * 1024;
export const CUT_MARK = " \u2026 [line cut]";

export function cutLine(line: string): string {
  if (line.length <= LOG_LINE_MAX) return line;
  let end = LOG_LINE_MAX - CUT_MARK.length;
  const last = line.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1; // not between the two halves of a character
  // A slice can share the long line's storage and keep all of it alive: the cut is copied out.
  return JSON.parse(JSON.stringify(line.slice(0, end) + CUT_MARK)) as string;
}

// The newest lines of `lines` that the window keeps.
function keptWindow(lines: string[]): string[] {
  let from = lines.length;
  let units = 0;
  while (from > 0 && lines.length - from < LOG_KEPT + 1 && units + lines[from - 1].length <= LOG_UNITS_KEPT) {
    from -= 1;
    units += lines[from].length;
  }
  return from === 0 ? lines : lines.slice(from);
}

export function appendLog(held: string[], lines: string[]): string[] {
  if (lines.length === 0) return held;
  return keptWindow(held.concat(lines.map(cutLine)));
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

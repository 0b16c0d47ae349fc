// The window's title bar, always laid out left to right: logo, status, the game's controls, the
// page label and the window buttons. Its free area moves the window; a double click maximises.
import { useRef, type MouseEvent, type ReactNode } from "react";
import { TerminalIcon } from "lucide-react";
import { Separator } from "../components/ui";
import { directionOf, useLanguage, useTranslation } from "../lib/i18n";
import { shellWindow } from "../lib/shell";
import { cn } from "../lib/cn";
import { wordmark, WORDMARK_HEIGHT, WORDMARK_WIDTH } from "./wordmark";
import { WindowControls } from "./WindowControls";

// Its picture, decoded while the rest of the interface's code loads: an image element starts loading
// only once React has made it, which leaves the first frame without it. Settles also when decoding
// fails, when the browser cannot decode ahead, and after half a second whatever happens.
export const wordmarkReady: Promise<void> = (() => {
  if (typeof Image === "undefined") return Promise.resolve();
  const img = new Image();
  img.src = wordmark;
  if (typeof img.decode !== "function") return Promise.resolve();
  return Promise.race([img.decode().catch(() => {}), new Promise<void>((resolve) => setTimeout(resolve, 500))]);
})();

const DOUBLE_PRESS_MS = 400;

// Stands in for the name while the sentence around it is looked up, so the name can be its own box.
const NAME_MARK = "\uE000";

// "{{name}} running" in the layout's direction, with the name isolated and cut at its own end, so a
// long name stays on one line with its beginning and the words around it in reading order. The
// pieces are the columns of a grid in which only the name's column may give up room: the pill is
// never narrower than its words, and a crowded title bar cuts the name, never "running".
function RunningText({ name }: { name: string }) {
  const { t } = useTranslation();
  const [before = "", after = ""] = t("nav.running", { name: NAME_MARK }).split(NAME_MARK);
  const columns = [before && "auto", "minmax(0, max-content)", after && "auto"].filter(Boolean).join(" ");
  return (
    <span className="grid whitespace-pre" style={{ gridTemplateColumns: columns }} data-testid="status-text">
      {before && <span>{before}</span>}
      <bdi dir="auto" className="max-w-[min(24rem,30vw)] truncate" data-testid="status-name">
        {name}
      </bdi>
      {after && <span>{after}</span>}
    </span>
  );
}

// Presses on a control never move the window.
const onControl = (e: MouseEvent) => !!(e.target as Element).closest("button, a, input, [data-no-drag]");

export function TitleBar({
  running,
  runningName,
  stop,
  hasLog,
  consoleOpen,
  onToggleConsole,
  pageLabel,
}: {
  running: boolean;
  runningName: string | null;
  // The Stop control while a game runs (the play flows provide it).
  stop?: ReactNode;
  hasLog: boolean;
  consoleOpen: boolean;
  onToggleConsole(): void;
  pageLabel: string;
}) {
  const { t } = useTranslation();
  const { language } = useLanguage();
  const win = shellWindow();
  // Two presses in quick succession maximise. The page counts them itself: the first press hands
  // the pointer to the window manager for a move, so the page may never see its release and the
  // browser's own double-click count stays at one.
  // (No earlier press counts at first: event times start at the page's load, so a press in its
  // first 400 ms must not pass for the second of two.)
  const lastPress = useRef(-Infinity);
  const onMouseDown = (e: MouseEvent) => {
    if (!win || e.button !== 0 || onControl(e)) return;
    const now = e.timeStamp;
    if (e.detail === 2 || now - lastPress.current < DOUBLE_PRESS_MS) {
      lastPress.current = -Infinity;
      void win.toggleMaximize().catch(() => {});
    } else {
      lastPress.current = now;
      void win.startDragging().catch(() => {});
    }
  };
  return (
    <header
      dir="ltr"
      data-testid="title-bar"
      data-steady="title-bar"
      className="flex h-11 shrink-0 items-center gap-3 border-b ps-4 select-none"
      onMouseDown={onMouseDown}
    >
      <img
        src={wordmark}
        alt="Nuvra"
        width={WORDMARK_WIDTH}
        height={WORDMARK_HEIGHT}
        className="pointer-events-none h-4 w-auto shrink-0"
        // Drawn in the frame that first lays it out, not in one after.
        decoding="sync"
        draggable={false}
        data-testid="wordmark"
      />
      <Separator orientation="vertical" decorative className="my-3" />
      <div
        data-testid="status-pill"
        data-running={running}
        dir={directionOf(language)}
        className="inline-flex items-center gap-2 rounded-full bg-muted px-3 py-1 text-xs whitespace-nowrap text-muted-foreground"
      >
        <span className={cn("size-2 shrink-0 rounded-full", running ? "bg-primary" : "bg-muted-foreground/50")} />
        {running ? <RunningText name={runningName ?? t("nav.aGame")} /> : <span>{t("nav.idle")}</span>}
      </div>
      {running && stop}
      {hasLog && (
        <button
          type="button"
          data-testid="console-toggle"
          aria-pressed={consoleOpen}
          aria-label="Console"
          className={cn(
            "inline-flex size-7 shrink-0 items-center justify-center rounded-lg transition-colors [&_svg]:size-4",
            consoleOpen ? "bg-primary/15 text-primary" : "text-muted-foreground hover:bg-muted hover:text-foreground",
          )}
          onClick={onToggleConsole}
        >
          <TerminalIcon />
        </button>
      )}
      {/* Takes the room the rest leaves, and gives it up first: the page label is cut before the pill. */}
      <div dir="auto" className="min-w-24 flex-1 basis-0 truncate pr-3 text-right text-sm text-muted-foreground" data-testid="page-label">
        {pageLabel}
      </div>
      <WindowControls />
    </header>
  );
}

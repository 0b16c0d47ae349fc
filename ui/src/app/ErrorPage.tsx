// What replaces the whole interface when rendering fails. English in both languages on purpose: the
// dictionaries may be what broke. The window has no frame of its own, so the page keeps a title bar
// with the window buttons and a free area that moves the window.
import type { MouseEvent } from "react";
import { Button } from "../components/ui";
import { shellWindow } from "../lib/shell";
import { WindowControls, type WindowControlLabels } from "./WindowControls";

const LABELS: WindowControlLabels = { minimise: "Minimise", maximise: "Maximise", restore: "Restore", close: "Close" };

export function ErrorPage({ reset }: { reset: () => void }) {
  const onMouseDown = (e: MouseEvent) => {
    const win = shellWindow();
    if (!win || e.button !== 0 || (e.target as Element).closest("button")) return;
    void win.startDragging().catch(() => {});
  };
  return (
    <div dir="ltr" lang="en" data-testid="error-page" className="flex min-h-screen flex-col bg-background text-foreground">
      <header
        data-testid="error-title-bar"
        className="flex h-11 shrink-0 items-center justify-end border-b select-none"
        onMouseDown={onMouseDown}
      >
        <WindowControls labels={LABELS} />
      </header>
      <div className="flex flex-1 flex-col items-center justify-center gap-3 p-6 text-center">
        <h1 className="text-xl font-semibold">Something went wrong</h1>
        <p className="text-sm text-muted-foreground">The error was reported. Reloading usually gets you going again.</p>
        <Button
          className="mt-2"
          onClick={() => {
            reset();
            window.location.reload();
          }}
        >
          Reload
        </Button>
      </div>
    </div>
  );
}

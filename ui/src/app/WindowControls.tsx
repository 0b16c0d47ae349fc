// Minimise, maximise or restore, and close of the shell's window; nothing outside the shell.
import { useCallback, useEffect, useState } from "react";
import { CopyIcon, MinusIcon, SquareIcon, XIcon } from "lucide-react";
import { useTranslation } from "../lib/i18n";
import { shellWindow } from "../lib/shell";
import { cn } from "../lib/cn";

// Keyboard focus in the ring colour, drawn inside: the buttons stand against the window's edge.
const control =
  "inline-flex h-8 w-11 items-center justify-center text-muted-foreground transition-[color,background-color,box-shadow] outline-none hover:bg-muted hover:text-foreground focus-visible:ring-[3px] focus-visible:ring-focus-halo focus-visible:ring-inset [&_svg]:size-3.5";

// The error page names the buttons itself, in English: the dictionaries may be what broke.
export interface WindowControlLabels {
  minimise: string;
  maximise: string;
  restore: string;
  close: string;
}

export function WindowControls({ labels }: { labels?: WindowControlLabels }) {
  const { t: translate } = useTranslation();
  const t = (key: `window.${keyof WindowControlLabels}`) => labels?.[key.slice(7) as keyof WindowControlLabels] ?? translate(key);
  const [win] = useState(shellWindow);
  const [maximized, setMaximized] = useState(false);

  // Asked when first shown, after a toggle and when the window changes size (a double click on the
  // title bar or the desktop may maximise it), never per redraw.
  const ask = useCallback(() => {
    win?.isMaximized().then(setMaximized, () => {});
  }, [win]);
  useEffect(() => {
    if (!win) return;
    ask();
    window.addEventListener("resize", ask);
    return () => window.removeEventListener("resize", ask);
  }, [win, ask]);

  if (!win) return null;
  const toggle = () => void win.toggleMaximize().then(ask, () => {});
  const label = maximized ? t("window.restore") : t("window.maximise");
  return (
    <div dir="ltr" className="flex shrink-0 items-center" data-testid="window-controls">
      <button type="button" data-steady="click" className={control} title={t("window.minimise")} aria-label={t("window.minimise")}
        onClick={() => void win.minimize().catch(() => {})}>
        <MinusIcon />
      </button>
      <button type="button" data-steady="click" className={control} title={label} aria-label={label} data-maximized={maximized} onClick={toggle}>
        {maximized ? <CopyIcon /> : <SquareIcon />}
      </button>
      <button type="button" data-steady="click" className={cn(control, "hover:bg-destructive hover:text-white")} title={t("window.close")}
        aria-label={t("window.close")} onClick={() => void win.close().catch(() => {})}>
        <XIcon />
      </button>
    </div>
  );
}

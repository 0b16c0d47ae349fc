// The floating card of an install in progress: what is happening, a counter and a thin bar.
import { PackageIcon } from "lucide-react";
import { useLanguage, useTranslation } from "../lib/i18n";
import type { InstallProgress } from "../lib/records";
import { progressView } from "./frame";

export function InstallProgressToast({ title, progress }: { title: string | null; progress: InstallProgress }) {
  const { t } = useTranslation();
  const { language } = useLanguage();
  const view = progressView(progress, t, language);
  return (
    <div className="pointer-events-none fixed inset-x-4 top-16 z-[60] flex justify-end">
      <div
        role="status"
        data-testid="install-progress"
        className="pointer-events-auto relative flex w-[26rem] max-w-[calc(100vw-2rem)] items-center gap-3 overflow-hidden rounded-2xl border bg-popover p-3 pb-4 text-popover-foreground shadow-lg"
      >
        <div className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-primary/15 text-primary">
          <PackageIcon className="size-4" />
        </div>
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-medium" data-testid="install-title">
            {title ?? "Installing"}
          </div>
          {/* Wraps rather than cuts: the end of the line may be the reason the install waits. */}
          <div dir="auto" className="text-layout-start text-xs [overflow-wrap:anywhere] text-muted-foreground" data-testid="install-text">
            {view.text}
          </div>
        </div>
        <div dir="ltr" className="shrink-0 text-xs text-muted-foreground tabular-nums" data-testid="install-counter">
          {view.counter}
        </div>
        <div className="absolute inset-x-0 bottom-0 h-1 bg-muted">
          <div data-testid="install-bar" className="h-full bg-primary transition-[width]" style={{ width: `${view.percent}%` }} />
        </div>
      </div>
    </div>
  );
}

// The files of the instance's "logs" folder and the last part of the chosen one, as plain text.
import { useEffect, useState } from "react";
import { Loader2Icon } from "lucide-react";
import { ScrollArea } from "../../components/ui";
import { ApiClient, formatBytes } from "../../lib/api";
import { cn } from "../../lib/cn";
import { useTranslation } from "../../lib/i18n";
import type { Entry, Instance } from "../../lib/records";
import { errorText } from "../../lib/shell";
import { formatUnixTime } from "./format";
import { useLatest } from "./useLatest";

export interface LogsTabProps {
  instance: Instance;
}

type Shown = { text: string; failed: boolean };

// The extension that names a log's kind: ".log", ".txt", ".gz" and the ".log" before a ".gz".
const EXTENSION = /(\.log)?\.[^.]{1,8}$/i;

// A log's name, left to right on the layout's start edge. A long one is cut in its middle: its
// beginning and its extension stay in sight, the stem taking its own direction.
function LogName({ name }: { name: string }) {
  const found = EXTENSION.exec(name);
  const cut = found && found.index > 0 ? found.index : name.length;
  return (
    <bdi dir="ltr" className="flex min-w-0 flex-1 rtl:justify-end" data-testid="logs-file-name">
      <span dir="auto" className="truncate">
        {name.slice(0, cut)}
      </span>
      <span className="shrink-0">{name.slice(cut)}</span>
    </bdi>
  );
}

export function LogsTab({ instance }: LogsTabProps) {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<Entry[] | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [shown, setShown] = useState<Shown | null>(null);
  const beginList = useLatest();
  const beginTail = useLatest();

  useEffect(() => {
    const current = beginList();
    ApiClient.instanceFiles(instance.id, "logs").then(
      (list) => current() && setEntries(list),
      () => current() && setEntries([]),
    );
  }, [instance.id, beginList]);

  // Only the answer for the file chosen last is shown.
  function choose(name: string) {
    const current = beginTail();
    setChosen(name);
    setShown(null);
    ApiClient.instanceFileTail(instance.id, `logs/${name}`).then(
      (text) => current() && setShown({ text, failed: false }),
      (e) => current() && setShown({ text: errorText(e), failed: true }),
    );
  }

  if (entries === null) {
    return <Loader2Icon className="mx-auto size-5 animate-spin text-muted-foreground" data-testid="logs-loading" />;
  }
  if (entries.length === 0) {
    return (
      <div className="rounded-2xl border p-6 text-center text-sm text-muted-foreground" data-testid="logs-none">
        {t("instance.noLogs")}
      </div>
    );
  }
  return (
    <div className="flex gap-3" data-testid="logs-tab">
      <div className="w-56 shrink-0 space-y-1" data-testid="logs-files">
        {entries
          .filter((e) => !e.is_dir)
          .map((e) => (
            <button
              key={e.name}
              type="button"
              title={`${formatBytes(e.size ?? 0)} · ${formatUnixTime(e.modified)}`}
              onClick={() => choose(e.name)}
              className={cn(
                "flex w-full cursor-pointer rounded-xl px-3 py-2 text-sm hover:bg-muted",
                chosen === e.name && "bg-primary/10 font-medium text-primary",
              )}
              aria-pressed={chosen === e.name}
              data-testid="logs-file"
            >
              <LogName name={e.name} />
            </button>
          ))}
      </div>
      <div className="min-w-0 flex-1 rounded-2xl border">
        {chosen === null ? (
          <p className="p-4 text-sm text-muted-foreground">{t("instance.pickLog")}</p>
        ) : shown === null ? (
          <Loader2Icon className="m-4 size-5 animate-spin text-muted-foreground" data-testid="logs-reading" />
        ) : (
          <ScrollArea className="h-96">
            <pre
              dir="ltr"
              className={cn(
                "p-3 text-left font-mono text-[11px] break-words whitespace-pre-wrap",
                shown.failed && "text-destructive",
              )}
              data-testid="logs-text"
            >
              {shown.text}
            </pre>
          </ScrollArea>
        )}
      </div>
    </div>
  );
}

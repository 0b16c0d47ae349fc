// Installs one catalogue project into an instance the user picks: every instance with the native
// side's verdict, a filter by name, one press when nothing else is needed, a confirmation when
// required dependencies come with it.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { BanIcon, BoxesIcon, CheckIcon, SearchIcon, TriangleAlertIcon } from "lucide-react";
import { ApiClient } from "../../lib/api";
import { cn } from "../../lib/cn";
import type { ContentKind, InstanceFit, SearchHit } from "../../lib/records";
import { Badge, Button, Dialog, DialogContent, DialogTitle, Input, ScrollArea } from "../../components/ui";
import { planEntryName, usePlannedInstall } from "./catalogue";
import { Spinner } from "./parts";

export interface InstallProjectDialogProps {
  // The dialog reads "project_id" and "title".
  hit: Pick<SearchHit, "project_id" | "title">;
  kind: ContentKind;
  onClose: () => void;
  onInstalled: () => void;
}

export function InstallProjectDialog({ hit, kind, onClose, onInstalled }: InstallProjectDialogProps) {
  const { t } = useTranslation();
  const [fits, setFits] = useState<InstanceFit[] | null>(null);
  const [filter, setFilter] = useState("");
  const alive = useRef(true);

  // A repeated read replaces the list without clearing it first.
  const readFits = () =>
    ApiClient.modrinthInstanceFit(kind, hit.project_id).then(
      (f) => alive.current && setFits(f),
      () => alive.current && setFits([]),
    );
  useEffect(() => {
    alive.current = true;
    void readFits();
    return () => {
      alive.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [kind, hit.project_id]);

  const installer = usePlannedInstall<number>({
    plan: (id) => ApiClient.modrinthPlan(id, kind, hit.project_id, null),
    place: (id, plan) => ApiClient.modrinthInstall(id, kind, plan),
    done: (_, names) => `Installed ${names.length > 0 ? names.join(", ") : hit.title}`,
    fail: (_, error) => error,
    after: () => {
      void readFits();
      onInstalled();
    },
    successClearsPending: true,
  });
  const busy = installer.busy;

  const needle = filter.trim().toLowerCase();
  const shown = (fits ?? []).filter((f) => !needle || f.name.toLowerCase().includes(needle));
  const compatible = (fits ?? []).filter((f) => f.status === "ok").length;
  const pending = installer.pending;

  const end = (f: InstanceFit) => {
    if (f.installed)
      return (
        <Badge variant="secondary" data-testid="fit-installed">
          <CheckIcon />
          {t("install.installed")}
        </Badge>
      );
    if (f.status === "unsupported")
      return (
        <Badge variant="outline" className="text-muted-foreground" data-testid="fit-cant">
          <BanIcon />
          {t("install.cant")}
        </Badge>
      );
    const ok = f.status === "ok";
    return (
      <Button
        size="sm"
        variant={ok ? "default" : "outline"}
        disabled={busy !== null}
        onClick={() => void installer.start(f.id)}
        data-testid="fit-install"
      >
        {busy === f.id ? <Spinner /> : !ok && <TriangleAlertIcon className="text-amber-600 dark:text-amber-500" />}
        {t("install.install")}
      </Button>
    );
  };

  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent
        data-testid="install-dialog"
        aria-describedby={undefined}
        className="flex max-h-[80vh] flex-col gap-4 sm:max-w-[32rem]"
      >
        <DialogTitle>{t("install.title")}</DialogTitle>
        <div className="relative">
          <SearchIcon className="pointer-events-none absolute start-3 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
          <Input
            autoFocus
            className="ps-9"
            value={filter}
            placeholder={t("install.searchInstances")}
            onChange={(e) => setFilter(e.target.value)}
            data-testid="fit-filter"
          />
        </div>
        <ScrollArea className="h-[18rem]">
          {fits === null ? (
            <p className="flex items-center justify-center gap-2 py-10 text-sm text-muted-foreground">
              <Spinner className="size-4" />
              {t("install.checking")}
            </p>
          ) : fits.length === 0 ? (
            <p className="py-10 text-center text-sm text-muted-foreground" data-testid="no-instances">
              {t("install.noInstances")}
            </p>
          ) : (
            <ul className="divide-y pe-2">
              {shown.map((f) => (
                <li key={f.id} className="flex items-center gap-3 py-2.5" data-testid={`fit-${f.id}`}>
                  <div className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-muted">
                    <BoxesIcon className="size-4 text-muted-foreground" />
                  </div>
                  <div className="min-w-0 flex-1">
                    <p dir="auto" className="text-layout-start truncate font-medium">{f.name}</p>
                    <p className="text-xs text-muted-foreground">
                      <bdi dir="ltr">
                        {f.loader} {f.game}
                      </bdi>
                    </p>
                    {f.status !== "ok" && !f.installed && f.reason && (
                      <p className="text-xs text-muted-foreground [overflow-wrap:anywhere]" dir="auto" data-testid="fit-reason">
                        {f.reason}
                      </p>
                    )}
                  </div>
                  {end(f)}
                </li>
              ))}
            </ul>
          )}
        </ScrollArea>
        {pending && (
          <div className="space-y-2 rounded-2xl bg-muted p-3" data-testid="fit-pending">
            <p className="text-sm">{t("install.dependencies", { count: pending.plan.length - 1 })}</p>
            <div className="flex flex-wrap gap-1.5">
              {pending.plan.slice(0, -1).map((v) => (
                <Badge key={v.id} dir="ltr" variant={v.offline ? "secondary" : "outline"} className="max-w-full" data-testid="plan-entry">
                  <span className="truncate" title={planEntryName(v)}>
                    {planEntryName(v)}
                  </span>
                </Badge>
              ))}
            </div>
            <div className="flex justify-end gap-2">
              <Button variant="ghost" size="sm" onClick={installer.cancel}>
                {t("install.cancel")}
              </Button>
              <Button size="sm" disabled={busy !== null} onClick={installer.confirm} data-testid="fit-install-all">
                {t("install.installAll", { count: pending.plan.length })}
              </Button>
            </div>
          </div>
        )}
        <div className="flex items-center justify-between gap-3 border-t pt-3 text-sm">
          <span className="text-muted-foreground" data-testid="fit-compatible">
            {t("install.compatible", { count: compatible })}
          </span>
          {installer.message ? (
            <span
              role="status"
              dir="auto"
              className={cn("min-w-0 break-words", installer.message.ok ? "text-green-700 dark:text-green-400" : "text-destructive")}
              data-testid="fit-message"
            >
              {installer.message.text}
            </span>
          ) : (
            <Button variant="outline" size="sm" onClick={onClose}>
              {t("install.cancel")}
            </Button>
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}

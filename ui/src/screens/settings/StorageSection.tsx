// The content store as the frame last counted it; opening the dialog does not count again.
import { formatBytes } from "../../lib/api";
import { useTranslation } from "../../lib/i18n";
import type { StoreStats } from "../../lib/records";
import { SettingRow } from "./SettingRow";

export function StorageSection({ store }: { store: StoreStats | null }) {
  const { t } = useTranslation();
  return (
    <div>
      <SettingRow label={t("settings.store")} hint={t("settings.storeHint")}>
        <span className="text-sm tabular-nums" dir="ltr" data-testid="settings-store">
          {store ? `${formatBytes(store.bytes)} · ${store.files.toLocaleString()} files` : "—"}
        </span>
      </SettingRow>
      {store && (
        <p dir="ltr" className="font-mono text-xs break-all text-muted-foreground" data-testid="settings-store-root">
          {store.root}
        </p>
      )}
    </div>
  );
}

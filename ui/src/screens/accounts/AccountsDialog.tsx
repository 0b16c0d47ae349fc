// The game accounts: list, select, rename (offline ones), forget, and add an offline account or a
// sign-in on a Yggdrasil server. The form and rename texts live as long as the frame.
import { useState, type KeyboardEvent } from "react";
import { CheckIcon, DicesIcon, LogInIcon, PencilIcon, Trash2Icon, UserPlusIcon, WifiOffIcon, XIcon } from "lucide-react";
import {
  Badge,
  Button,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogHeader,
  DialogTitle,
  Input,
  Label,
  Separator,
} from "../../components/ui";
import { ApiClient } from "../../lib/api";
import { accountKey, sameAccount } from "../../lib/accounts";
import { buildConfig, hostOf } from "../../lib/config";
import { useTranslation } from "../../lib/i18n";
import type { AccountSummary } from "../../lib/records";
import { errorText } from "../../lib/shell";
import { cn } from "../../lib/cn";

export const DEFAULT_AUTH_SERVER = `${buildConfig.yggdrasilHost}/api/yggdrasil`;

const suggestion = () => ApiClient.suggestUsername().catch(() => "");

export interface AccountsDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  accounts: AccountSummary[];
  selected: AccountSummary | null;
  onSelect(account: AccountSummary): void;
  onChanged(): Promise<void>;
}

export function AccountsDialog({ open, onOpenChange, accounts, selected, onSelect, onChanged }: AccountsDialogProps) {
  const { t } = useTranslation();
  const [adding, setAdding] = useState(false);
  const [renaming, setRenaming] = useState<AccountSummary | null>(null);
  const [renameText, setRenameText] = useState("");
  const [playerName, setPlayerName] = useState("");
  const [server, setServer] = useState(DEFAULT_AUTH_SERVER);
  const [password, setPassword] = useState("");
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const startRename = (a: AccountSummary) => {
    setRenaming(a);
    setRenameText(a.username);
  };
  const rename = async () => {
    if (!renaming) return;
    const newName = renameText.trim();
    if (!newName || newName === renaming.username) return;
    setError(null);
    try {
      await ApiClient.renameOfflineAccount(renaming.username, newName);
    } catch (e) {
      setError(errorText(e));
      return;
    }
    setRenaming(null);
    await onChanged().catch((e) => setError(errorText(e)));
  };
  const forget = async (a: AccountSummary) => {
    setError(null);
    try {
      await ApiClient.forgetAccount(a.username, a.server ?? null);
    } catch (e) {
      setError(errorText(e));
      return;
    }
    await onChanged().catch((e) => setError(errorText(e)));
  };
  const openForm = async () => {
    setAdding(true);
    if (!playerName) setPlayerName(await suggestion());
  };
  const add = async (action: () => Promise<unknown>) => {
    setError(null);
    setWorking(true);
    try {
      await action();
      setPassword("");
      setPlayerName("");
      setAdding(false);
      await onChanged();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setWorking(false);
    }
  };
  const name = playerName.trim();

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        className="sm:max-w-lg"
        // The dialog hears Escape before the field does: one in the rename field only leaves renaming.
        onEscapeKeyDown={(e) => e.target instanceof Element && e.target.closest("[data-own-escape]") && e.preventDefault()}
        data-testid="accounts-dialog"
      >
        <DialogHeader>
          <DialogTitle>{t("accounts.title")}</DialogTitle>
          <DialogDescription>{t("accounts.blurb")}</DialogDescription>
        </DialogHeader>
        {error && (
          <p dir="auto" className="text-sm whitespace-pre-line text-destructive" data-testid="accounts-error">
            {error}
          </p>
        )}
        {accounts.length === 0 ? (
          <p className="text-sm text-muted-foreground">{t("accounts.none")}</p>
        ) : (
          <ul className="grid max-h-72 grid-cols-1 gap-2 overflow-y-auto">
            {accounts.map((a) => {
              const isSelected = sameAccount(a, selected);
              const inRename = a.origin === "offline" && sameAccount(a, renaming);
              return (
                <li
                  key={accountKey(a)}
                  data-testid="account-row"
                  data-key={accountKey(a)}
                  data-selected={isSelected}
                  className={cn(
                    "flex min-w-0 items-center gap-3 rounded-2xl border p-2",
                    isSelected ? "border-primary" : "border-transparent bg-muted",
                  )}
                >
                  <div className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-secondary text-xs font-semibold">
                    {Array.from(a.username).slice(0, 2).join("").toUpperCase()}
                  </div>
                  {inRename ? (
                    <RenameRow
                      text={renameText}
                      onText={setRenameText}
                      canConfirm={!!renameText.trim() && renameText.trim() !== a.username}
                      onConfirm={() => void rename()}
                      onCancel={() => setRenaming(null)}
                      onSuggest={() => void suggestion().then(setRenameText)}
                    />
                  ) : (
                    <>
                      <button type="button" className="min-w-0 flex-1 text-start" onClick={() => onSelect(a)}>
                        <div dir="auto" className="text-layout-start truncate font-medium">{a.username}</div>
                        {a.server && (
                          // Left to right, so a long host loses its end, not its beginning.
                          <div dir="ltr" className="truncate text-xs text-muted-foreground rtl:text-right">
                            {hostOf(a.server)}
                          </div>
                        )}
                      </button>
                      <Badge
                        variant={a.origin === "offline" ? "secondary" : "default"}
                        title={t(`accounts.origin_${a.origin}`, { defaultValue: a.origin })}
                      >
                        {a.origin}
                      </Badge>
                      {isSelected && <CheckIcon className="size-4 shrink-0 text-primary" data-testid="account-selected" />}
                      {a.origin === "offline" && (
                        <Button variant="ghost" size="icon-sm" title={t("accounts.rename")} aria-label={t("accounts.rename")}
                          onClick={() => startRename(a)}>
                          <PencilIcon />
                        </Button>
                      )}
                      <Button variant="ghost" size="icon-sm" title={t("accounts.forget")} aria-label={t("accounts.forget")}
                        onClick={() => void forget(a)}>
                        <Trash2Icon />
                      </Button>
                    </>
                  )}
                </li>
              );
            })}
          </ul>
        )}
        <Separator />
        {adding ? (
          <div className="grid gap-3" data-testid="add-account">
            <div className="grid gap-1.5">
              <Label htmlFor="account-player">{t("accounts.playerName")}</Label>
              <div className="flex gap-2">
                <Input id="account-player" dir="ltr" maxLength={16} placeholder={t("accounts.playerPlaceholder")} value={playerName}
                  onChange={(e) => setPlayerName(e.target.value)} />
                <Button variant="secondary" size="icon" title={t("accounts.newName")} aria-label={t("accounts.newName")}
                  onClick={() => void suggestion().then(setPlayerName)}>
                  <DicesIcon />
                </Button>
              </div>
            </div>
            <div className="grid gap-1.5">
              <Label htmlFor="account-server">{t("accounts.server")}</Label>
              <Input id="account-server" dir="ltr" value={server} onChange={(e) => setServer(e.target.value)} />
            </div>
            <div className="grid gap-1.5">
              <Label htmlFor="account-password">{t("accounts.password")}</Label>
              <Input id="account-password" type="password" value={password} onChange={(e) => setPassword(e.target.value)} />
            </div>
            <div className="flex flex-wrap justify-end gap-2">
              <Button variant="ghost" onClick={() => setAdding(false)}>
                {t("common.cancel")}
              </Button>
              <Button variant="secondary" disabled={working || !name}
                onClick={() => void add(() => ApiClient.addOfflineAccount(name))}>
                <WifiOffIcon />
                {t("accounts.offline")}
              </Button>
              <Button disabled={working || !name || !password}
                onClick={() => void add(() => ApiClient.signIn(server.trim(), name, password))}>
                <LogInIcon />
                {t("accounts.login")}
              </Button>
            </div>
          </div>
        ) : (
          <Button variant="secondary" className="justify-self-start" data-testid="add-account-button" onClick={() => void openForm()}>
            <UserPlusIcon />
            {t("accounts.add")}
          </Button>
        )}
      </DialogContent>
    </Dialog>
  );
}

function RenameRow({
  text,
  onText,
  canConfirm,
  onConfirm,
  onCancel,
  onSuggest,
}: {
  text: string;
  onText(text: string): void;
  canConfirm: boolean;
  onConfirm(): void;
  onCancel(): void;
  onSuggest(): void;
}) {
  const { t } = useTranslation();
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Enter") onConfirm();
    if (e.key === "Escape") {
      // Stops renaming without closing the dialog.
      e.preventDefault();
      e.stopPropagation();
      onCancel();
    }
  };
  return (
    <div className="flex min-w-0 flex-1 items-center gap-1">
      <Input autoFocus dir="ltr" maxLength={16} value={text} onChange={(e) => onText(e.target.value)} onKeyDown={onKeyDown}
        data-own-escape data-testid="rename-input" />
      <Button variant="ghost" size="icon-sm" title={t("accounts.newName")} aria-label={t("accounts.newName")} onClick={onSuggest}>
        <DicesIcon />
      </Button>
      <Button variant="ghost" size="icon-sm" title={t("accounts.rename")} aria-label={t("accounts.rename")}
        disabled={!canConfirm} onClick={onConfirm} data-testid="rename-confirm">
        <CheckIcon />
      </Button>
      <Button variant="ghost" size="icon-sm" title={t("common.cancel")} aria-label={t("common.cancel")} onClick={onCancel}>
        <XIcon />
      </Button>
    </div>
  );
}

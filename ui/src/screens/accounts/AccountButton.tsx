// The Nuvra account at the foot of the sidebar: a sign-in button (with its dialog) while signed out,
// an avatar with a Sign out popover while signed in.
import { LogInIcon, LogOutIcon, UserIcon } from "lucide-react";
import { Popover, PopoverContent, PopoverTrigger } from "../../components/ui";
import { ApiClient } from "../../lib/api";
import { avatarInitial, shownName } from "../../lib/accounts";
import { directionOf, useLanguage, useTranslation } from "../../lib/i18n";
import type { NuvraAccount } from "../../lib/records";
import { SidebarButton } from "../../app/SidebarButton";
import { SignInDialog } from "./SignInDialog";

export function AccountButton({
  account,
  onChanged,
  signingIn,
  onSigningIn,
}: {
  account: NuvraAccount | null;
  onChanged(): void;
  signingIn: boolean;
  onSigningIn(open: boolean): void;
}) {
  const { t } = useTranslation();
  const { language } = useLanguage();
  if (!account) {
    return (
      <>
        <SidebarButton label={t("nav.signIn")} data-testid="sign-in-button" onClick={() => onSigningIn(true)}>
          <LogInIcon />
        </SidebarButton>
        <SignInDialog
          open={signingIn}
          onOpenChange={onSigningIn}
          onSignedIn={() => {
            onSigningIn(false);
            onChanged();
          }}
        />
      </>
    );
  }
  const { name, email } = shownName(account, t("nav.account"));
  const initial = avatarInitial(name);
  const signOut = async () => {
    await ApiClient.nuvraSignOut().catch(() => {});
    onChanged();
  };
  return (
    <Popover>
      <PopoverTrigger asChild>
        <button
          type="button"
          title={name}
          aria-label={t("nav.account")}
          data-testid="avatar"
          className="inline-flex size-10 items-center justify-center rounded-full bg-primary/15 text-sm font-semibold text-primary transition-[color,background-color,box-shadow] outline-none hover:bg-primary/25 focus-visible:ring-[3px] focus-visible:ring-focus-halo"
        >
          {initial ?? <UserIcon className="size-5" data-testid="avatar-glyph" />}
        </button>
      </PopoverTrigger>
      <PopoverContent side={directionOf(language) === "rtl" ? "left" : "right"} align="end" className="w-64 gap-3" data-testid="account-popover">
        <div className="flex items-center gap-3">
          <div className="flex size-9 shrink-0 items-center justify-center rounded-full bg-muted">
            <UserIcon className="size-4" />
          </div>
          <div className="min-w-0">
            <div className="text-xs text-muted-foreground">{t("account.signedInAs")}</div>
            <div dir="auto" className="text-layout-start truncate font-medium" data-testid="account-name">
              {name}
            </div>
            {email && (
              <div className="truncate text-xs text-muted-foreground" data-testid="account-email">
                <bdi dir="ltr">{email}</bdi>
              </div>
            )}
          </div>
        </div>
        <button
          type="button"
          className="flex items-center gap-2 rounded-xl px-2 py-1.5 text-sm text-destructive hover:bg-destructive/10"
          onClick={() => void signOut()}
        >
          <LogOutIcon className="size-4" />
          {t("account.signOut")}
        </button>
      </PopoverContent>
    </Popover>
  );
}

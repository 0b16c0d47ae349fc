// Game accounts and the Nuvra account as the screens show them.
import type { AccountSummary, NuvraAccount } from "./records";

// A game account is its user name together with its server: "Steve@offline", "Steve@https://…".
export function accountKey(a: Pick<AccountSummary, "username" | "server">): string {
  return `${a.username}@${a.server ?? "offline"}`;
}

export function sameAccount(
  a: Pick<AccountSummary, "username" | "server"> | null | undefined,
  b: Pick<AccountSummary, "username" | "server"> | null | undefined,
): boolean {
  return !!a && !!b && a.username === b.username && (a.server ?? null) === (b.server ?? null);
}

// The selection after a new list: the same account if it is still there, else the first, else none.
export function keepAccount(selected: AccountSummary | null, list: AccountSummary[]): AccountSummary | null {
  return list.find((a) => sameAccount(a, selected)) ?? list[0] ?? null;
}

// The Nuvra account's name as shown, and the email under it when a name exists.
export function shownName(account: NuvraAccount, fallback: string): { name: string; email: string | null } {
  if (account.name) return { name: account.name, email: account.email || null };
  return { name: account.email || fallback, email: null };
}

// The avatar's initial: the first character of the name in capitals when it is a letter of any
// script, else null (the avatar shows a person glyph).
export function avatarInitial(name: string): string | null {
  const first = Array.from(name.trim())[0];
  return first && /\p{L}/u.test(first) ? first.toUpperCase() : null;
}

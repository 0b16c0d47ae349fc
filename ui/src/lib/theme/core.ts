// Theme choice, its stored form and what a resolved theme sets on the document root. The first-paint
// script of the entry page is compiled from this file, so both places share key, default and the
// resolution of "system".

export const THEMES = ["light", "dark", "system"] as const;
export type ThemeChoice = (typeof THEMES)[number];
export type ResolvedTheme = "light" | "dark";

export const THEME_KEY = "nuvra.theme";
// Nothing stored, an unknown value, or storage that cannot be read: dark.
export const DEFAULT_THEME: ThemeChoice = "dark";
export const DARK_QUERY = "(prefers-color-scheme: dark)";

export const BACKGROUND: Record<ResolvedTheme, string> = { dark: "#0A0A0A", light: "#FFFFFF" };

export function isThemeChoice(value: unknown): value is ThemeChoice {
  return THEMES.includes(value as ThemeChoice);
}

export function readThemeChoice(): ThemeChoice {
  try {
    const v = window.localStorage.getItem(THEME_KEY);
    return isThemeChoice(v) ? v : DEFAULT_THEME;
  } catch {
    return DEFAULT_THEME;
  }
}

export function writeThemeChoice(choice: ThemeChoice): void {
  try {
    window.localStorage.setItem(THEME_KEY, choice);
  } catch {
    // Storage blocked: the choice lasts until the page goes.
  }
}

// The media query of the desktop's preference, or none where the page cannot evaluate it.
export function darkQuery(): MediaQueryList | null {
  try {
    if (typeof window.matchMedia !== "function") return null;
    const q = window.matchMedia(DARK_QUERY);
    return q && q.media !== "not all" ? q : null;
  } catch {
    return null;
  }
}

export function systemPrefersDark(): boolean {
  const q = darkQuery();
  return q ? q.matches : true;
}

export function resolveTheme(choice: ThemeChoice): ResolvedTheme;
export function resolveTheme<T extends string>(choice: T): T | ResolvedTheme;
export function resolveTheme(choice: string): string {
  if (choice === "system") return systemPrefersDark() ? "dark" : "light";
  return choice;
}

export function applyResolved(resolved: ResolvedTheme): void {
  const root = document.documentElement;
  const dark = resolved === "dark";
  root.classList.toggle("dark", dark);
  root.style.colorScheme = dark ? "dark" : "light";
  root.style.backgroundColor = BACKGROUND[dark ? "dark" : "light"];
}

export function applyTheme(choice: ThemeChoice): void {
  applyResolved(resolveTheme(choice) === "light" ? "light" : "dark");
}

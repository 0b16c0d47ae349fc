// The language table, the stored choice and what a language sets on the document root. Shared by the
// first-paint script and the language set-up, so both read the same key with the same rule.

export const LANGUAGES = [
  { code: "fa", label: "فارسی", dir: "rtl" },
  { code: "en", label: "English", dir: "ltr" },
] as const;

export type Language = (typeof LANGUAGES)[number]["code"];
export type Direction = "ltr" | "rtl";

export const LANG_KEY = "nuvra.lang";
export const DEFAULT_LANGUAGE: Language = LANGUAGES[0].code;

export function isLanguage(value: unknown): value is Language {
  return LANGUAGES.some((l) => l.code === value);
}

// The stored code when it is one of the table's, else the default; unreadable storage is the default.
export function readLanguage(): Language {
  try {
    const v = window.localStorage.getItem(LANG_KEY);
    return isLanguage(v) ? v : DEFAULT_LANGUAGE;
  } catch {
    return DEFAULT_LANGUAGE;
  }
}

// The direction of a code; "ltr" for a code that is not in the table.
export function directionOf(code: string): Direction {
  return LANGUAGES.find((l) => l.code === code)?.dir ?? "ltr";
}

// Sets `lang` and `dir` of the root element; an unknown code takes the table's first entry.
export function applyLanguage(code: string): void {
  const entry = LANGUAGES.find((l) => l.code === code) ?? LANGUAGES[0];
  const root = document.documentElement;
  root.lang = entry.code;
  root.dir = entry.dir;
}

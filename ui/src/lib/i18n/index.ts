// The translation engine: both dictionaries, the current language and its switching.
import i18next from "i18next";
import { initReactI18next, useTranslation } from "react-i18next";
import { en } from "./en";
import { fa } from "./fa";
import { LANG_KEY, applyLanguage, isLanguage, readLanguage, type Language } from "./languages";

export { LANGUAGES, directionOf, type Language } from "./languages";
export { Trans, useTranslation } from "react-i18next";

export const dictionaries = { fa, en } as const;

// Registers the dictionaries, picks the stored language and applies it to the document root.
export function setupLanguage(): typeof i18next {
  const lng = readLanguage();
  if (!i18next.isInitialized) {
    void i18next.use(initReactI18next).init({
      resources: { fa: { translation: fa }, en: { translation: en } },
      lng,
      fallbackLng: "en",
      interpolation: { escapeValue: false },
      returnNull: false,
      initAsync: false,
      react: { useSuspense: false },
    });
  } else {
    void i18next.changeLanguage(lng);
  }
  applyLanguage(lng);
  return i18next;
}

// Stores the code, applies it to the document root, then switches the engine (which redraws).
export function setLanguage(code: Language): void {
  try {
    window.localStorage.setItem(LANG_KEY, code);
  } catch {
    // Storage blocked: the switch still happens for this page.
  }
  applyLanguage(code);
  void i18next.changeLanguage(code);
}

export function useLanguage(): { language: Language; setLanguage: (code: Language) => void } {
  const { i18n } = useTranslation();
  const language = isLanguage(i18n.language) ? i18n.language : "fa";
  return { language, setLanguage };
}

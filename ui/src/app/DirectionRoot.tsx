// The root component: hands the current language's writing direction to everything below it.
import { createContext, useContext, type ReactNode } from "react";
import { Direction as RadixDirection } from "radix-ui";
import { directionOf, useLanguage } from "../lib/i18n";
import type { Direction } from "../lib/i18n/languages";

const DirectionContext = createContext<Direction>("rtl");

// The reading direction for widgets that open or move along it (selects, sliders, tabs, popovers).
export function useDirection(): Direction {
  return useContext(DirectionContext);
}

export function DirectionRoot({ children }: { children: ReactNode }) {
  const { language } = useLanguage();
  const dir = directionOf(language);
  return (
    <DirectionContext.Provider value={dir}>
      <RadixDirection.Provider dir={dir}>{children}</RadixDirection.Provider>
    </DirectionContext.Provider>
  );
}

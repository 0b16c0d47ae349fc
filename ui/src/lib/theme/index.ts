// Theme state for the frame and the settings dialog: one choice, stored and applied on every change,
// following the desktop while it is "system".
import { useCallback, useEffect, useState } from "react";
import {
  applyTheme,
  darkQuery,
  readThemeChoice,
  resolveTheme,
  writeThemeChoice,
  type ResolvedTheme,
  type ThemeChoice,
} from "./core";

export * from "./core";

export function useTheme(): { theme: ThemeChoice; setTheme: (t: ThemeChoice) => void; resolved: ResolvedTheme } {
  const [theme, setThemeState] = useState<ThemeChoice>(readThemeChoice);
  // Bumped by the desktop's preference while following it, so `resolved` is drawn anew.
  const [, setTick] = useState(0);

  useEffect(() => {
    applyTheme(theme);
    writeThemeChoice(theme);
    if (theme !== "system") return;
    const q = darkQuery();
    if (!q) return;
    const follow = () => {
      applyTheme("system");
      setTick((n) => n + 1);
    };
    q.addEventListener("change", follow);
    return () => q.removeEventListener("change", follow);
  }, [theme]);

  const setTheme = useCallback((t: ThemeChoice) => setThemeState(t), []);
  return { theme, setTheme, resolved: resolveTheme(theme) };
}

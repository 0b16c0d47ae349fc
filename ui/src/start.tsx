// Start of a page: dictionaries and language, crash reports, then the mount inside the error
// boundary. The interface and the test pages start through here.
import "./styles.css";
import { StrictMode, useEffect, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import * as Sentry from "@sentry/react";
import { setupLanguage } from "./lib/i18n";
import { setupCrashReports } from "./lib/crash";
import { ErrorPage } from "./app/ErrorPage";
import { DirectionRoot } from "./app/DirectionRoot";
import { afterFrame } from "./app/first-view";
import { deliverEarlyPresses } from "./lib/early-presses";

// The faces of the page's language in the weights the home page draws, asked for now rather than when
// the first layout finds it needs them: they come while React draws, so the first frame is drawn in
// them instead of in a fallback that is swapped a moment later. Other weights come when used.
function loadFonts(language: string): void {
  const fonts = document.fonts;
  if (!fonts?.load) return;
  const [family, sample] = language === "fa" ? ["Vazirmatn", "\u0627a"] : ['"Inter Variable"', "a"];
  for (const weight of [400, 500, 600]) void fonts.load(`${weight} 1em ${family}`, sample).catch(() => {});
}

// Every page takes input once its first frame has been drawn, whatever it shows (the error page
// too): presses made before go only to what stands at their place in every layout.
function TakesInput({ children }: { children: ReactNode }) {
  useEffect(() => {
    void afterFrame().then(deliverEarlyPresses);
  }, []);
  return children;
}

export function start(content: ReactNode, root: HTMLElement = document.getElementById("root")!): void {
  loadFonts(setupLanguage().language);
  setupCrashReports();
  createRoot(root).render(
    <StrictMode>
      <TakesInput>
        <Sentry.ErrorBoundary handled fallback={({ resetError }) => <ErrorPage reset={resetError} />}>
          <DirectionRoot>{content}</DirectionRoot>
        </Sentry.ErrorBoundary>
      </TakesInput>
    </StrictMode>,
  );
}

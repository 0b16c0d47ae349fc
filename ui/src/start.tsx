// Start of a page: dictionaries and language, crash reports, then the mount inside the error
// boundary. The interface and the test pages start through here.
import "./styles.css";
import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import * as Sentry from "@sentry/react";
import { setupLanguage } from "./lib/i18n";
import { setupCrashReports } from "./lib/crash";
import { ErrorPage } from "./app/ErrorPage";
import { DirectionRoot } from "./app/DirectionRoot";

export function start(content: ReactNode, root: HTMLElement = document.getElementById("root")!): void {
  setupLanguage();
  setupCrashReports();
  createRoot(root).render(
    <StrictMode>
      <Sentry.ErrorBoundary handled fallback={({ resetError }) => <ErrorPage reset={resetError} />}>
        <DirectionRoot>{content}</DirectionRoot>
      </Sentry.ErrorBoundary>
    </StrictMode>,
  );
}

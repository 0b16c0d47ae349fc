// Start of the interface: dictionaries and language, crash reports, then the mount.
import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { setupLanguage } from "./lib/i18n";
import { reportRenderError, setupCrashReports } from "./lib/crash";
import { ErrorBoundary } from "./app/ErrorPage";
import { DirectionRoot } from "./app/DirectionRoot";
import { AppShell } from "./app/AppShell";

setupLanguage();
setupCrashReports();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary onError={reportRenderError}>
      <DirectionRoot>
        <AppShell />
      </DirectionRoot>
    </ErrorBoundary>
  </StrictMode>,
);

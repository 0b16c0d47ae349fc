// The frame of the interface: title bar, sidebar, the page of the current view, the console, the
// install card and the dialogs that several views share. Its state lives in frame-state.tsx and
// reaches the screens through useFrame() or their props.
import { Suspense, useEffect, useState, type ReactNode } from "react";
import { CompassIcon, GlobeIcon, HouseIcon, LibraryIcon, MonitorIcon, MoonIcon, PlusIcon, ServerIcon, SettingsIcon, SunIcon } from "lucide-react";
import { Separator } from "../components/ui";
import { ApiClient } from "../lib/api";
import { cn } from "../lib/cn";
import { buildConfig } from "../lib/config";
import { deliverEarlyPresses } from "../lib/early-presses";
import { errorText } from "../lib/shell";
import type { Instance } from "../lib/records";
import { useLanguage, useTranslation } from "../lib/i18n";
import { useTheme, type ThemeChoice } from "../lib/theme";
import { AccountButton } from "../screens/accounts/AccountButton";
import { AccountsDialog } from "../screens/accounts/AccountsDialog";
import { HomePage } from "../screens/home/HomePage";
import { FlowDialogs } from "../screens/instances/FlowDialogs";
import { StopButton } from "../screens/instances/StopButton";
import { useGameFlows, type FlowFrame, type GameFlows } from "../screens/instances/useGameFlows";
import type { View } from "./frame";
import { FrameProvider, useFrameState, type Frame } from "./frame-state";
import { Console } from "./Console";
import { InstallProgressToast } from "./InstallProgressToast";
import { afterFirstView, afterFrame } from "./first-view";
import { lazyPart } from "./lazy-part";
import { SidebarButton } from "./SidebarButton";
import { TitleBar } from "./TitleBar";

// Everything but the home page and the frame's own dialogs.
const DiscoverPage = lazyPart(() => import("../screens/catalogue/DiscoverPage").then((m) => m.DiscoverPage));
const ServersPage = lazyPart(() => import("../screens/servers/ServersPage").then((m) => m.ServersPage));
const InstancesPage = lazyPart(() => import("../screens/instances/InstancesPage").then((m) => m.InstancesPage));
const InstancePage = lazyPart(() => import("../screens/instances/InstancePage").then((m) => m.InstancePage));
const SettingsDialog = lazyPart(() => import("../screens/settings/SettingsDialog").then((m) => m.SettingsDialog));
const UpdateDialog = lazyPart(() => import("../screens/update/UpdateDialog").then((m) => m.UpdateDialog));
const LATER = [DiscoverPage, ServersPage, InstancesPage, InstancePage, SettingsDialog, UpdateDialog];

// The theme button steps dark, light, system, dark.
const NEXT_THEME: Record<ThemeChoice, ThemeChoice> = { dark: "light", light: "system", system: "dark" };
const THEME_ICON: Record<ThemeChoice, ReactNode> = { dark: <MoonIcon />, light: <SunIcon />, system: <MonitorIcon /> };

const VIEWS: { view: View; label: string; icon: ReactNode }[] = [
  { view: "home", label: "nav.home", icon: <HouseIcon /> },
  { view: "instances", label: "nav.instances", icon: <LibraryIcon /> },
  { view: "discover", label: "nav.discover", icon: <CompassIcon /> },
  { view: "servers", label: "servers.title", icon: <ServerIcon /> },
];
const viewLabel = (view: View) => VIEWS.find((v) => v.view === view)?.label ?? "nav.instances";

// What the game flows read and move of the frame's state, under the flows' own names.
function flowFrame(frame: Frame): FlowFrame {
  return {
    instances: frame.instances,
    installed: frame.installed,
    account: frame.selectedAccount,
    selectedInstance: frame.selectedInstanceId,
    openInstance: frame.openInstanceId,
    status: frame.status,
    setError: frame.setError,
    setStatus: frame.setStatus,
    setBusyOn: frame.setBusyOn,
    setRunningOn: frame.setRunningOn,
    setNote: frame.setNote,
    clearProgress: frame.endProgress,
    clearLog: frame.clearLog,
    logMark: frame.logMark,
    keepLogSince: frame.keepLogSince,
    selectInstance: frame.selectInstance,
    closeInstance: frame.closeInstancePage,
    refreshInstances: frame.refreshInstances,
    refreshJava: () => void frame.refreshJava(),
  };
}

export function AppShell() {
  const frame = useFrameState();
  const flows = useGameFlows(flowFrame(frame));
  const { theme, setTheme } = useTheme();
  const { t } = useTranslation();
  const { language } = useLanguage();

  // English reads the stored word ("Theme: dark"); elsewhere the word of the dictionary, so a
  // Persian label does not carry a Latin word.
  const themeWord = language === "en" ? theme : t(`settings.theme_${theme}`);

  // The frame takes input once its first frame has been drawn: a press made before, on the still
  // empty window (however late the web view hands it over), goes to the steady control now at its
  // point (data-steady: the sidebar's buttons, the title bar and its window buttons), or nowhere; the
  // root says when all have been given (data-ready).
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let live = true;
    void afterFrame()
      .then(() => (live ? deliverEarlyPresses() : undefined))
      .then(() => live && setReady(true));
    return () => {
      live = false;
    };
  }, []);

  // The other screens' chunks once the first view is on screen.
  useEffect(() => {
    let live = true;
    void afterFirstView().then(() => live && LATER.forEach((part) => void part.preload().catch(() => {})));
    return () => {
      live = false;
    };
  }, []);
  // Closed dialogs are drawn from when their code has come (or when opened before that), and then stay.
  const updateLoaded = UpdateDialog.useLoaded();
  const settingsLoaded = SettingsDialog.useLoaded();

  return (
    <FrameProvider value={frame}>
      <div className="flex h-screen flex-col bg-background text-foreground" data-testid="frame" data-ready={ready}>
        <TitleBar
          running={frame.running}
          runningName={frame.runningInstance?.name ?? null}
          stop={<StopButton {...flows.stop} />}
          hasLog={frame.log.length > 0}
          consoleOpen={frame.consoleOpen}
          onToggleConsole={() => frame.setConsoleOpen(!frame.consoleOpen)}
          pageLabel={frame.openInstance?.name ?? t(viewLabel(frame.view))}
        />
        {updateLoaded && <UpdateDialog />}
        {/* A stacking context of its own, under the dialogs: the web view paints the scroll bars of a
            scroller that has none at the top of the nearest one, which was the page's root, above the
            dialogs' shade. */}
        <div className="isolate flex min-h-0 flex-1" data-testid="frame-body">
          <nav className="flex w-16 shrink-0 flex-col items-center gap-2 border-e py-3" data-testid="sidebar">
            {VIEWS.map((v) => (
              <SidebarButton
                data-steady="click"
                key={v.view}
                label={t(v.label)}
                active={!frame.openInstance && frame.view === v.view}
                data-testid={`nav-${v.view}`}
                onClick={() => frame.showView(v.view)}
              >
                {v.icon}
              </SidebarButton>
            ))}
            <Separator className="mx-auto w-8" />
            <SidebarButton data-steady="click" label={t("nav.create")} data-testid="nav-create" onClick={flows.openCreate}>
              <PlusIcon />
            </SidebarButton>
            <div className="mt-auto flex flex-col items-center gap-2">
              <SidebarButton
                data-steady="click"
                label={t("nav.website")}
                data-testid="nav-website"
                onClick={() => void ApiClient.openUrl(buildConfig.accountSite).catch(() => {})}
              >
                <GlobeIcon />
              </SidebarButton>
              <SidebarButton data-steady="click" label={t("nav.settings")} data-testid="nav-settings" onClick={() => frame.setSettingsOpen(true)}>
                <SettingsIcon />
              </SidebarButton>
              <SidebarButton
                data-steady="click"
                label={t("nav.theme", { theme: themeWord })}
                data-testid="theme-button"
                onClick={() => setTheme(NEXT_THEME[theme])}
              >
                {THEME_ICON[theme]}
              </SidebarButton>
              <AccountButton
                account={frame.nuvraAccount}
                onChanged={() => void frame.refreshNuvraAccount()}
                signingIn={frame.signingIn}
                onSigningIn={frame.setSigningIn}
              />
            </div>
          </nav>
          <div className="flex min-w-0 flex-1 flex-col">
            {/* A column, so a page that keeps its own scrolling part (the home page's launch bar) takes
                the height the banner leaves it; taller pages scroll the main area as a whole. */}
            {/* The bar's room is kept whether the page fills the area or not, so a page or tab that does
                not scroll stands where one that does stands: the web view keeps no gutter for styled
                scroll bars (scrollbar-gutter), only a bar that is always there. The home page scrolls its
                own upper part, which keeps its bar the same way. */}
            <main
              className={cn(
                "flex min-h-0 flex-1 flex-col overflow-x-auto",
                frame.openInstance || frame.view !== "home" ? "overflow-y-scroll" : "overflow-y-auto",
              )}
              data-testid="main"
            >
              {frame.openInstance ? (
                <Suspense fallback={null}>
                  <InstanceSlot instance={frame.openInstance} frame={frame} flows={flows} />
                </Suspense>
              ) : (
                <>
                  {frame.error && (
                    <div
                      role="alert"
                      dir="auto"
                      data-testid="error-banner"
                      className="mx-auto mt-4 max-h-40 w-[calc(100%-2rem)] max-w-5xl shrink-0 overflow-y-auto rounded-2xl border border-destructive/30 bg-destructive/10 px-4 py-3 text-sm whitespace-pre-line text-destructive"
                    >
                      {frame.error}
                    </div>
                  )}
                  <Suspense fallback={null}>
                    <ViewPage frame={frame} flows={flows} />
                  </Suspense>
                </>
              )}
            </main>
            {frame.consoleOpen && <Console lines={frame.log} />}
          </div>
        </div>
        {frame.progress && <InstallProgressToast title={frame.busyInstance?.name ?? null} progress={frame.progress} />}

        {/* The dialogs of the frame; they stay mounted so their inner state lives as long as the frame. */}
        <AccountsDialog
          open={frame.accountsOpen}
          onOpenChange={frame.setAccountsOpen}
          accounts={frame.accounts}
          selected={frame.selectedAccount}
          onSelect={frame.selectAccount}
          onChanged={frame.refreshAccounts}
        />
        {(settingsLoaded || frame.settingsOpen) && (
          <Suspense fallback={null}>
            <SettingsDialog
              open={frame.settingsOpen}
              onOpenChange={frame.setSettingsOpen}
              theme={theme}
              setTheme={setTheme}
              store={frame.store}
              javas={frame.javas}
              onJavaChanged={() => void frame.refreshJava()}
            />
          </Suspense>
        )}
        <FlowDialogs flows={flows} instances={frame.instances} versions={frame.versions} preferred={frame.selectedInstanceId} />
      </div>
    </FrameProvider>
  );
}

// The page of the current view. Pages read the frame through useFrame() or the props given here.
function ViewPage({ frame, flows }: { frame: Frame; flows: GameFlows }) {
  // The Nuvra sign-in dialog lives with the sidebar's account button; a page only opens it.
  const signIn = () => frame.setSigningIn(true);
  // What the home and instances pages both show and start.
  const games = {
    instances: frame.instances,
    installed: frame.installed,
    busyOn: frame.busyOn,
    disabled: frame.disabled,
    onCreate: flows.openCreate,
    onPlay: flows.onPlay,
  };
  switch (frame.view) {
    case "home":
      return (
        <HomePage
          {...games}
          accounts={frame.accounts}
          account={frame.selectedAccount}
          selected={frame.selectedInstance}
          signedIn={frame.signedIn}
          onSelectInstance={(i) => frame.selectInstance(i.id)}
          onSelectAccount={frame.selectAccount}
          onManageAccounts={() => frame.setAccountsOpen(true)}
          onBrowse={() => frame.showView("discover")}
          onSignIn={signIn}
          onOpenServers={() => frame.showView("servers")}
          onConnect={flows.onConnect}
        />
      );
    case "discover":
      return <DiscoverPage onInstalled={() => void frame.refreshInstances().catch((e) => frame.setError(errorText(e)))} />;
    case "servers":
      return <ServersPage signedIn={frame.signedIn} onSignIn={signIn} onConnect={flows.onConnect} />;
    default:
      return <InstancesPage {...games} onOpen={(i) => frame.openInstancePage(i.id)} onForget={flows.onForget} />;
  }
}

// The page of the open instance, in place of the view.
function InstanceSlot({ instance, frame, flows }: { instance: Instance; frame: Frame; flows: GameFlows }) {
  return (
    <InstancePage
      instance={instance}
      installed={frame.installed[instance.id]}
      busy={frame.busyOn === instance.id}
      disabled={frame.disabled}
      note={frame.note}
      onBack={frame.closeInstancePage}
      onPlay={flows.onPlay}
      onForget={flows.onForget}
      endProgress={frame.endProgress}
      error={frame.error}
    />
  );
}

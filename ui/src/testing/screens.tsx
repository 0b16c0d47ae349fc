// The screens the test harness can mount, by name, with the fixture's props.
import { useEffect, useState, type ComponentType } from "react";
import { ApiClient } from "../lib/api";
import { useTranslation } from "../lib/i18n";
import { AppShell } from "../app/AppShell";
import { FlowsFrame } from "./flows-frame";
import { HomePage, type HomePageProps } from "../screens/home/HomePage";
import { ServersPage } from "../screens/servers/ServersPage";
import { useTheme } from "../lib/theme";
import type { JavaSummary, StoreStats } from "../lib/records";
import { SettingsDialog } from "../screens/settings/SettingsDialog";
import { UpdateDialog } from "../screens/update/UpdateDialog";
import { catalogueScreens } from "./catalogue-screens";
import { InstancePage, type InstancePageProps } from "../screens/instance";

const THROWN = "harness.thrown";

// Logs and fetches first, then throws while rendering; once per tab, so that a reload recovers.
function Throws({ message = "render failed" }: { message?: string }) {
  const { t } = useTranslation();
  const [boom, setBoom] = useState(false);
  useEffect(() => {
    if (sessionStorage.getItem(THROWN)) return;
    console.log("about to fail");
    void fetch("/favicon.svg?user=steve").then(() => setBoom(true));
  }, []);
  if (boom) {
    sessionStorage.setItem(THROWN, "1");
    throw new Error(message);
  }
  return <p data-testid="recovered">{t("settings.language")}</p>;
}

// A load that only shows the command's failure as text.
function CommandText() {
  const [text, setText] = useState("");
  useEffect(() => {
    ApiClient.listVersions().then(
      (v) => setText(String(v.length)),
      (e) => setText(String(e)),
    );
  }, []);
  return <p data-testid="command-text">{text}</p>;
}

// What the frame would be called back with, kept for the test in `window.__calls`.
declare global {
  interface Window {
    __calls?: unknown[][];
  }
}
const record =
  (name: string) =>
  (...args: unknown[]) =>
    (window.__calls ??= []).push([name, ...args]);

// The home page and the servers page with the frame's data from the fixture and recording callbacks.
function HomeScreen(props: Partial<HomePageProps>) {
  const data = { instances: [], installed: {}, busyOn: null, disabled: false, accounts: [], account: null, selected: null, signedIn: false };
  const calls = ["onSelectInstance", "onSelectAccount", "onManageAccounts", "onCreate", "onPlay", "onBrowse", "onSignIn", "onOpenServers", "onConnect"];
  const callbacks = Object.fromEntries(calls.map((c) => [c, record(c)])) as unknown as HomePageProps;
  return (
    <div className="h-screen bg-background text-foreground">
      <HomePage {...callbacks} {...data} {...props} />
    </div>
  );
}

function ServersScreen({ signedIn = false }: { signedIn?: boolean }) {
  return (
    <div className="h-screen overflow-y-auto bg-background text-foreground">
      <ServersPage signedIn={signedIn} onSignIn={record("onSignIn")} onConnect={record("onConnect")} />
    </div>
  );
}

// The settings dialog as the frame holds it: open, with the page's theme and the given frame records.
function Settings({ store = null, javas = [] }: { store?: StoreStats | null; javas?: JavaSummary[] }) {
  const { theme, setTheme } = useTheme();
  const [open, setOpen] = useState(true);
  return (
    <SettingsDialog open={open} onOpenChange={setOpen} theme={theme} setTheme={setTheme} store={store} javas={javas} onJavaChanged={() => {}} />
  );
}

// Fails on its first render, every time: the window test's way to the error page.
function Broken(): never {
  throw new Error("this page always fails");
}

// The instance page with the fixture's instance and play state; its callbacks do nothing, but the
// frame's endProgress is recorded.
function InstanceView(props: Omit<InstancePageProps, "onBack" | "onPlay" | "onForget" | "endProgress">) {
  const none = () => {};
  return <InstancePage {...props} onBack={none} onPlay={none} onForget={none} endProgress={record("endProgress")} />;
}

export const screens: Record<string, ComponentType<any>> = {
  AppShell,
  Broken,
  CommandText,
  FlowsFrame,
  InstanceView,
  Throws,
  HomePage: HomeScreen,
  ServersPage: ServersScreen,
  Settings,
  UpdateDialog,
  ...catalogueScreens,
};

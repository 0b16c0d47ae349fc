// The screens the test harness can mount, by name, with the fixture's props.
import { useEffect, useState, type ComponentType } from "react";
import { ApiClient } from "../lib/api";
import { useTranslation } from "../lib/i18n";
import { AppShell } from "../app/AppShell";
import { useTheme } from "../lib/theme";
import type { JavaSummary, StoreStats } from "../lib/records";
import { SettingsDialog } from "../screens/settings/SettingsDialog";
import { UpdateDialog } from "../screens/update/UpdateDialog";
import { FlowsFrame } from "./flows-frame";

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

// The settings dialog as the frame holds it: open, with the page's theme and the given frame records.
function Settings({ store = null, javas = [] }: { store?: StoreStats | null; javas?: JavaSummary[] }) {
  const { theme, setTheme } = useTheme();
  const [open, setOpen] = useState(true);
  return (
    <SettingsDialog open={open} onOpenChange={setOpen} theme={theme} setTheme={setTheme} store={store} javas={javas} onJavaChanged={() => {}} />
  );
}

export const screens: Record<string, ComponentType<any>> = { AppShell, CommandText, FlowsFrame, Throws, Settings, UpdateDialog };

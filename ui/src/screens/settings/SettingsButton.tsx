// A stand-in entry for the dialog until the frame's sidebar holds one: a title-bar button that opens
// it. The frame passes what it holds itself (store statistics, detected runtimes) once it has them.
import { useState } from "react";
import { SettingsIcon } from "lucide-react";
import { Button } from "../../components/ui";
import { useTranslation } from "../../lib/i18n";
import type { ThemeChoice } from "../../lib/theme";
import { SettingsDialog } from "./SettingsDialog";

export function SettingsButton({ theme, setTheme }: { theme: ThemeChoice; setTheme: (t: ThemeChoice) => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <>
      <Button variant="ghost" size="sm" data-testid="settings-button" onClick={() => setOpen(true)}>
        <SettingsIcon />
        {t("nav.settings")}
      </Button>
      <SettingsDialog
        open={open}
        onOpenChange={setOpen}
        theme={theme}
        setTheme={setTheme}
        store={null}
        javas={[]}
        onJavaChanged={() => {}}
      />
    </>
  );
}

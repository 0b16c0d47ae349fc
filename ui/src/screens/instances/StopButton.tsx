import { SquareIcon } from "lucide-react";
import { Button } from "../../components/ui";
import { useTranslation } from "../../lib/i18n";

// The title bar's Stop: the first click arms it, the second force-closes the game.
export function StopButton({ armed, onClick }: { armed: boolean; onClick: () => void }) {
  const { t } = useTranslation();
  return (
    <Button
      size="sm"
      variant={armed ? "destructive" : "ghost"}
      title={t("nav.stopHint")}
      onClick={onClick}
      data-testid="stop-button"
      data-armed={armed}
    >
      <SquareIcon />
      {armed ? t("nav.stopConfirm") : t("nav.stop")}
    </Button>
  );
}

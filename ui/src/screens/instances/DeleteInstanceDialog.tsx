import { Trash2Icon } from "lucide-react";
import {
  Button,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../../components/ui";
import { useTranslation } from "../../lib/i18n";
import type { Instance } from "../../lib/records";

export interface DeleteInstanceDialogProps {
  target: Instance | null;
  deleting: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

// The confirmation before an instance is deleted; it cannot be dismissed while the delete runs.
export function DeleteInstanceDialog({ target, deleting, onCancel, onConfirm }: DeleteInstanceDialogProps) {
  const { t } = useTranslation();
  const hold = (e: Event) => deleting && e.preventDefault();
  return (
    <Dialog open={target !== null} onOpenChange={(open) => !open && !deleting && onCancel()}>
      <DialogContent
        data-testid="delete-dialog"
        onEscapeKeyDown={hold}
        onPointerDownOutside={hold}
        onInteractOutside={hold}
        className={deleting ? "[&>[data-slot=dialog-close]]:hidden" : undefined}
      >
        <DialogHeader>
          <DialogTitle>{t("instances.deleteTitle", { name: target?.name ?? "" })}</DialogTitle>
          <DialogDescription>{t("instances.deleteDescription")}</DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" disabled={deleting} onClick={onCancel} data-testid="delete-cancel">
            {t("instances.cancelDelete")}
          </Button>
          <Button variant="destructive" disabled={deleting} onClick={onConfirm} data-testid="delete-confirm">
            <Trash2Icon />
            {deleting ? t("instances.deleting") : t("instances.confirmDelete")}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

import type { ReactNode } from "react";
import { Button } from "./button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "./dialog";

export interface ConfirmDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description: ReactNode;
  /** The destructive action's label (its busy form while it runs). */
  confirmLabel: ReactNode;
  onConfirm: () => void;
  cancelLabel?: ReactNode;
  /** The last failure, shown above the buttons. */
  error?: string | null;
  confirmDisabled?: boolean;
  cancelDisabled?: boolean;
  /** Marks the dialog for tests. */
  dataDialog?: string;
  contentClassName?: string;
  footerClassName?: string;
}

/** A question before something that cannot be undone: the outline button dismisses, the destructive one confirms. */
export function ConfirmDialog({
  open,
  onOpenChange,
  title,
  description,
  confirmLabel,
  onConfirm,
  cancelLabel = "Cancel",
  error,
  confirmDisabled,
  cancelDisabled,
  dataDialog,
  contentClassName,
  footerClassName,
}: ConfirmDialogProps) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className={contentClassName} data-dialog={dataDialog}>
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>
        {error ? <p data-slot="confirm-dialog-error" className="text-sm text-destructive">{error}</p> : null}
        <DialogFooter className={footerClassName}>
          <Button variant="outline" disabled={cancelDisabled} onClick={() => onOpenChange(false)}>
            {cancelLabel}
          </Button>
          <Button variant="destructive" disabled={confirmDisabled} onClick={onConfirm}>
            {confirmLabel}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

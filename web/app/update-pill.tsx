import { useEffect, useState } from "react";
import { toast } from "sonner";
import { CircleArrowUp } from "lucide-react";
import { useIsChatStreaming } from "../chat/chat-context";
import { useNativeEvent } from "../shell/native-event";
import { downloadingText, useAppUpdate } from "../shell/update";
import {
  Alert,
  AlertDescription,
  AlertTitle,
  Button,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../shell/ui";
import { cn } from "../shell/utils";

/** The pill's own lower-case form of the download line. */
function pillDownloadingText(progress: number | null): string {
  return progress === null ? "downloading…" : `downloading ${progress}%`;
}

/**
 * The update pill of the top bar and the gate screens, with its dialog. It shows only while an
 * update is known; restarting asks first while a chat answer is streaming.
 */
export function UpdatePill({ openWhenAvailable = false }: { openWhenAvailable?: boolean }) {
  const { status, update, progress, error, install, restartNow } = useAppUpdate();
  const streaming = useIsChatStreaming();
  const [opened, setOpened] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);

  const installing = status === "installing";
  const ready = status === "ready";
  const dialogOpen = opened || (openWhenAvailable && status === "available" && !!update && !dismissed);

  if (!update) return null;
  if (dismissed && !dialogOpen && !installing && !ready) return null;

  const restart = () => {
    if (streaming) setConfirmOpen(true);
    else void restartNow();
  };
  const updateAndRestart = () => {
    if (streaming) setConfirmOpen(true);
    else void install({ relaunchAfter: true });
  };
  const later = () => {
    setOpened(false);
    setDismissed(true);
  };
  const onDialogOpenChange = (open: boolean) => {
    if (open) {
      setOpened(true);
      return;
    }
    if (installing) return; // stays while the download runs
    setOpened(false);
    if (openWhenAvailable) setDismissed(true);
  };

  const label = ready ? "ready - restart to finish" : installing ? pillDownloadingText(progress) : "available";

  return (
    <>
      <button
        type="button"
        data-update-pill=""
        disabled={installing}
        title={ready ? `Restart to finish updating to ${update.version}` : `Version ${update.version} is available`}
        onClick={() => (ready ? restart() : setOpened(true))}
        className={cn(
          "group inline-flex h-7 items-center rounded-full bg-foreground/[0.06] px-3 text-xs text-muted-foreground outline-none transition-colors focus-visible:ring-2 focus-visible:ring-ring",
          installing ? "cursor-default" : "hover:bg-foreground/10 hover:text-foreground",
        )}
      >
        <CircleArrowUp className={cn("h-3.5 w-3.5 shrink-0", installing && "animate-pulse")} />
        <span className="ml-1.5 font-medium text-foreground">{update.version}</span>
        <span
          data-update-pill-label=""
          className={cn(
            "overflow-hidden whitespace-nowrap transition-[max-width,opacity,margin] duration-200 ease-out motion-reduce:transition-none",
            installing
              ? "ml-1.5 max-w-[16rem] opacity-100"
              : "ml-0 max-w-0 opacity-0 group-hover:ml-1.5 group-hover:max-w-[16rem] group-hover:opacity-100 group-focus-visible:ml-1.5 group-focus-visible:max-w-[16rem] group-focus-visible:opacity-100",
          )}
        >
          {label}
        </span>
      </button>

      <Dialog open={dialogOpen} onOpenChange={onDialogOpenChange}>
        <DialogContent data-update-dialog="">
          <DialogHeader>
            <DialogTitle>Update available</DialogTitle>
            <DialogDescription>A new version of Orvik is available.</DialogDescription>
          </DialogHeader>
          <div className="flex flex-col gap-2 text-sm">
            <p>
              <span className="text-muted-foreground">Current: </span>
              <span className="font-medium">{update.currentVersion}</span>
              <span className="text-muted-foreground"> → New: </span>
              <span className="font-medium">{update.version}</span>
            </p>
            {update.body ? (
              <div
                data-release-notes=""
                className="max-h-48 overflow-y-auto whitespace-pre-wrap rounded-md border bg-muted/40 p-3 text-muted-foreground"
              >
                {update.body}
              </div>
            ) : (
              <p className="text-muted-foreground">No release notes were published for this version.</p>
            )}
            {installing ? <p className="text-muted-foreground">{downloadingText(progress)}</p> : null}
            {ready ? (
              <Alert>
                <AlertTitle>Ready to restart</AlertTitle>
                <AlertDescription>
                  The update is installed. Orvik will be running {update.version} after the next restart.
                </AlertDescription>
              </Alert>
            ) : null}
            {error ? (
              <Alert variant="destructive">
                <AlertTitle>Update failed</AlertTitle>
                <AlertDescription>
                  <p>{error}</p>
                  <p>Orvik is still running {update.currentVersion} and is safe to keep using.</p>
                </AlertDescription>
              </Alert>
            ) : null}
          </div>
          <DialogFooter className="gap-2">
            {ready ? (
              <>
                <Button variant="outline" onClick={later}>
                  Later
                </Button>
                <Button onClick={restart}>Restart now</Button>
              </>
            ) : (
              <>
                <Button variant="outline" disabled={installing} onClick={later}>
                  Later
                </Button>
                <Button variant="outline" disabled={installing} onClick={() => void install({ relaunchAfter: false })}>
                  {error ? "Retry on next restart" : "Install on next restart"}
                </Button>
                <Button disabled={installing} onClick={updateAndRestart}>
                  {error ? "Retry now" : "Update and restart"}
                </Button>
              </>
            )}
          </DialogFooter>
        </DialogContent>
      </Dialog>

      <Dialog open={confirmOpen} onOpenChange={setConfirmOpen}>
        <DialogContent data-streaming-confirm="">
          <DialogHeader>
            <DialogTitle>A response is still streaming</DialogTitle>
            <DialogDescription>
              Restarting now will discard the reply currently being written. It cannot be recovered.
            </DialogDescription>
          </DialogHeader>
          <DialogFooter className="gap-2">
            <Button variant="outline" onClick={() => setConfirmOpen(false)}>
              Keep writing
            </Button>
            <Button
              variant="outline"
              onClick={() => {
                setConfirmOpen(false);
                void install({ relaunchAfter: false });
              }}
            >
              Install on next restart
            </Button>
            <Button
              variant="destructive"
              onClick={() => {
                setConfirmOpen(false);
                if (status === "ready") void restartNow();
                else void install({ relaunchAfter: true });
              }}
            >
              Discard and restart
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </>
  );
}

/**
 * Answers the menu's "check-for-updates" with a check and, once it settles, a toast. On the gate
 * screens it also hosts the floating update pill.
 */
export function UpdateListener({ showManager }: { showManager: boolean }) {
  const { status, error, checkNow } = useAppUpdate();
  const [pending, setPending] = useState(false);

  useNativeEvent("check-for-updates", () => {
    setPending(true);
    void checkNow();
  });

  useEffect(() => {
    if (!pending || status === "checking" || status === "idle" || status === "installing") return;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- one toast per check the menu asked for
    setPending(false);
    if (status === "current") toast.success("Orvik is up to date");
    else if (status === "unconfigured") toast("Updates are not configured for this build");
    else if (status === "error") toast.error(error || "Could not check for updates");
  }, [pending, status, error]);

  if (!showManager) return null;
  return (
    <div className="pointer-events-none fixed right-4 top-4 z-50" data-update-manager="">
      <div className="pointer-events-auto">
        <UpdatePill openWhenAvailable />
      </div>
    </div>
  );
}

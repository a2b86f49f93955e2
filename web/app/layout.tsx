import { useCallback, useEffect, useState } from "react";
import { Outlet, useLocation, useNavigate } from "@tanstack/react-router";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { LoaderCircle, Menu, RefreshCw, ShieldAlert } from "lucide-react";
import {
  boxKeys,
  boxReachabilityQueryOptions,
  type BoxUnreachable,
} from "../box/api";
import { useChatMode } from "../chat/chat-context";
import { isFullscreen, onWindowResized } from "../shell/bridge";
import { onNetworkError } from "../shell/command";
import { useNativeEvent, useSubscription } from "../shell/native-event";
import { Badge, Button } from "../shell/ui";
import { cn } from "../shell/utils";
import { SettingsDialog } from "./settings";
import { Sidebar, type SettingsTab } from "./sidebar";
import { UpdatePill } from "./update-pill";

/** Whether the main window is in full screen; read at mount and after every resize. */
export function useWindowState(): { isFullscreen: boolean } {
  const [fullscreen, setFullscreen] = useState(false);
  const read = useCallback(() => {
    isFullscreen().then(
      (value) => {
        if (typeof value === "boolean") setFullscreen(value);
      },
      () => undefined,
    );
  }, []);
  useEffect(read, [read]);
  useSubscription(onWindowResized, read);
  return { isFullscreen: fullscreen };
}

/**
 * Asks again whether the box answers as soon as any command fails with "network_error", so the
 * pill and the banner follow between the regular checks. A check that is running or already
 * failed is left to itself (its own failure lands here too).
 */
export function useReachabilityWatch() {
  const queryClient = useQueryClient();
  useEffect(
    () =>
      onNetworkError(() => {
        const state = queryClient.getQueryState(boxKeys.reachable);
        if (!state || state.status === "error" || state.fetchStatus === "fetching") return;
        void queryClient.invalidateQueries({ queryKey: boxKeys.reachable });
      }),
    [queryClient],
  );
}

/** "Connected" while the paired box answers, else "Not connected"; opens the Connection tab. */
export function ConnectionPill({ onOpenSettings }: { onOpenSettings: (tab?: SettingsTab) => void }) {
  const { data, isError } = useQuery(boxReachabilityQueryOptions());
  const connected = !isError && !!data?.host;
  return (
    <Badge
      variant="success"
      role="button"
      tabIndex={0}
      data-connection-pill={connected ? "connected" : "not-connected"}
      onClick={() => onOpenSettings("connection")}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          onOpenSettings("connection");
        }
      }}
      className="h-7 cursor-pointer gap-1.5 rounded-full px-3 text-xs font-normal"
    >
      <span
        className={cn(
          "h-1.5 w-1.5 rounded-full",
          connected ? "bg-live shadow-[0_0_0_3px_hsl(var(--live)/0.18)]" : "bg-muted-foreground/50",
        )}
      />
      {connected ? "Connected" : "Not connected"}
    </Badge>
  );
}

/** Shown while the paired box does not answer (or cannot be read). */
export function ConnectionLostBanner() {
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const { data, error, isError, isFetching } = useQuery(boxReachabilityQueryOptions());
  if (!isError) return null;
  const unreachable = error as Partial<BoxUnreachable> | null;
  const host = data?.host ?? unreachable?.box?.host;
  if (unreachable?.certificateChanged) {
    // Waiting would not help: the box now proves itself with a certificate nobody trusted.
    return (
      <div
        data-connection-lost="certificate"
        className="flex min-h-9 shrink-0 select-none items-center justify-center gap-3 border-b border-destructive/30 bg-destructive/15 px-4 py-1"
      >
        <ShieldAlert className="h-4 w-4 shrink-0 text-destructive" />
        <span className="text-sm font-medium text-destructive">
          {host ? `The certificate of ${host} has changed` : "The certificate of this Dizad Ado has changed"} - trust it
          again in Box settings to reconnect
        </span>
        <Button
          variant="outline"
          size="sm"
          onClick={() => void navigate({ to: "/settings/box" })}
          className="h-7 shrink-0 border-destructive/30 px-3 text-xs font-medium text-destructive hover:bg-destructive/10 hover:text-destructive"
        >
          Box settings
        </Button>
      </div>
    );
  }
  return (
    <div
      data-connection-lost=""
      className="flex h-9 shrink-0 select-none items-center justify-center gap-3 border-b border-destructive/30 bg-destructive/15 px-4"
    >
      <LoaderCircle className="h-4 w-4 animate-spin text-destructive" />
      <span className="text-sm font-medium text-destructive">
        {host ? `Connection to ${host} lost - reconnecting…` : "Connection lost - reconnecting…"}
      </span>
      <Button
        variant="outline"
        size="sm"
        disabled={isFetching}
        onClick={() => {
          void queryClient.invalidateQueries({ queryKey: boxKeys.reachable });
          void queryClient.invalidateQueries({ queryKey: boxKeys.connection });
        }}
        className="h-7 gap-1.5 border-destructive/30 px-3 text-xs font-medium text-destructive hover:bg-destructive/10 hover:text-destructive [&_svg]:size-3.5"
      >
        <RefreshCw className={cn(isFetching && "animate-spin")} />
        Retry
      </Button>
    </div>
  );
}

const FIXED_PAGES = ["/me/api-keys", "/me/api-playground", "/me/profile", "/settings/box", "/files"];

/** Padding and scrolling of the main area for a path. */
export function mainAreaClass(path: string): string {
  const under = (p: string) => path === p || path.startsWith(`${p}/`);
  if (under("/chat")) return "overflow-hidden";
  if (FIXED_PAGES.some(under)) return "overflow-hidden p-6";
  return "overflow-y-auto p-6";
}

/** The frame of the signed-in application; the routed page is its outlet. */
export function AppLayout() {
  const { pathname } = useLocation();
  const { incognito } = useChatMode();
  const [menuOpen, setMenuOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsTab, setSettingsTab] = useState<SettingsTab>("appearance");

  const openSettings = useCallback((tab?: SettingsTab) => {
    if (tab) setSettingsTab(tab);
    setSettingsOpen(true);
  }, []);

  useNativeEvent("check-for-updates", () => openSettings("about"));
  useReachabilityWatch();

  return (
    <div className="flex h-full flex-col overflow-hidden bg-muted text-foreground" data-stage="app">
      <ConnectionLostBanner />
      {menuOpen && !incognito ? (
        <div className="fixed inset-0 z-50 lg:hidden" data-mobile-menu="">
          <div className="absolute inset-0 bg-black/50" onClick={() => setMenuOpen(false)} />
          <div className="absolute inset-y-0 left-0 w-64 border-r bg-background shadow-lg">
            <Sidebar isMobile onMobileClose={() => setMenuOpen(false)} onOpenSettings={openSettings} />
          </div>
        </div>
      ) : null}
      {/* The window's buttons sit in the system's title bar, never over the content: the bar
          needs no gap on their side, in full screen or not. */}
      <header
        data-orvik-drag-region=""
        data-top-bar=""
        className="relative z-40 flex h-11 shrink-0 items-center gap-3 pl-4 pr-4 lg:pl-5 lg:pr-5"
      >
        <div className="flex flex-1 items-center">
          {incognito ? null : (
            <Button
              variant="ghost"
              size="icon"
              className="lg:hidden [&_svg]:size-5"
              aria-label="Open menu"
              onClick={() => setMenuOpen(true)}
            >
              <Menu />
            </Button>
          )}
        </div>
        <UpdatePill />
        <div className="flex flex-1 items-center justify-end">
          <ConnectionPill onOpenSettings={openSettings} />
        </div>
      </header>
      <div className="flex min-h-0 flex-1 gap-2 px-2 pb-2">
        {incognito ? null : (
          <div className="hidden lg:flex">
            <Sidebar onOpenSettings={openSettings} />
          </div>
        )}
        <div className="min-w-0 flex-1 overflow-hidden rounded-xl border bg-background">
          <main className={cn("h-full", mainAreaClass(pathname))} data-main="">
            <Outlet />
          </main>
        </div>
      </div>
      <SettingsDialog open={settingsOpen} onOpenChange={setSettingsOpen} initialTab={settingsTab} />
    </div>
  );
}

import { useEffect, useRef, useState, type ComponentType, type CSSProperties, type ReactNode, type SVGProps } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import {
  Check,
  ChevronDown,
  ChevronRight,
  CircleDot,
  Download,
  ExternalLink,
  Globe,
  LoaderCircle,
  LogOut,
  Mail,
  Monitor,
  Moon,
  Network,
  RefreshCw,
  Server,
  ShieldCheck,
  Sun,
  User,
} from "lucide-react";
import { clearBox, connectionBoxQueryOptions, boxKeys, type BoxSummary } from "../box/api";
import { useAuth } from "../session/auth-provider";
import { ChangePasswordCard } from "../session/password-screens";
import { getAppVersion } from "../shell/bridge";
import { useTheme, type Theme } from "../shell/theme";
import { downloadingText, useAppUpdate, type AppUpdateState } from "../shell/update";
import {
  BrandMark,
  Button,
  Dialog,
  DialogContent,
  DialogTitle,
  Label,
  Switch,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
} from "../shell/ui";
import { cn } from "../shell/utils";
import type { SettingsTab } from "./sidebar";

type Icon = ComponentType<SVGProps<SVGSVGElement>>;

export const themeOptions: Array<{ value: Theme; label: string; icon: Icon }> = [
  { value: "system", label: "System", icon: Monitor },
  { value: "light", label: "Light", icon: Sun },
  { value: "dark", label: "Dark", icon: Moon },
];

export const settingsTabs: Array<{ id: SettingsTab; label: string }> = [
  { id: "account", label: "Account" },
  { id: "appearance", label: "Appearance" },
  { id: "connection", label: "Connection" },
  { id: "about", label: "About" },
];

/**
 * A row that leaves the dialog for a page of the app (a desktop app has no address bar): it
 * navigates there and closes the dialog.
 */
function PageLink({ to, label, onLeave }: { to: "/settings/box" | "/me/profile"; label: string; onLeave?: () => void }) {
  const navigate = useNavigate();
  return (
    <Button
      variant="outline"
      className="w-full justify-between"
      data-settings-link={to}
      onClick={() => {
        onLeave?.();
        void navigate({ to });
      }}
    >
      {label}
      <ChevronRight />
    </Button>
  );
}

function InfoRow({ icon: RowIcon, label, value, wide }: { icon: Icon; label: string; value: ReactNode; wide?: boolean }) {
  return (
    <div className="flex items-center justify-between gap-4 px-4 py-3" data-info-row={label}>
      <div className="flex shrink-0 items-center gap-2.5">
        <RowIcon className="h-4 w-4 text-muted-foreground" />
        <span className="text-sm text-muted-foreground">{label}</span>
      </div>
      <span
        className={cn(
          "text-right text-sm font-medium text-foreground",
          wide ? "max-w-[60%] break-all" : "max-w-[240px] truncate",
        )}
      >
        {value}
      </span>
    </div>
  );
}

export function AccountSettingsTab({ onLeave }: { onLeave?: () => void } = {}) {
  const { user, logout } = useAuth();
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState(false);
  const name = user?.name?.trim() ?? "";
  const email = user?.email ?? "";
  const rows: ReactNode[] = [];
  if (name && name !== email) rows.push(<InfoRow key="name" icon={User} label="Name" value={name} />);
  if (email) rows.push(<InfoRow key="email" icon={Mail} label="Email" value={email} />);

  const signOut = async () => {
    setBusy(true);
    try {
      await logout();
      await clearBox();
      queryClient.setQueryData(boxKeys.current, null);
    } catch {
      setBusy(false);
    }
  };

  return (
    <div className="flex flex-col gap-4">
      <div className="[&>*+*]:border-t rounded-lg border">
        {rows.length ? rows : <p className="px-4 py-3 text-sm text-muted-foreground">No account information available.</p>}
      </div>
      <PageLink to="/me/profile" label="Profile and sessions" onLeave={onLeave} />
      <ChangePasswordCard />
      <Button variant="outline" className="w-full" disabled={busy} onClick={() => void signOut()}>
        <LogOut />
        {busy ? "Signing out…" : "Sign out"}
      </Button>
    </div>
  );
}

export function ThemeChooser() {
  const { theme, setTheme } = useTheme();
  return (
    <div className="grid grid-cols-3 gap-3">
      {themeOptions.map(({ value, label, icon: OptionIcon }) => {
        const chosen = theme === value;
        return (
          <button
            key={value}
            type="button"
            aria-pressed={chosen}
            data-theme-option={value}
            onClick={() => setTheme(value)}
            className={cn(
              "relative flex flex-col items-center gap-2 rounded-lg border-2 p-4 transition-all",
              chosen
                ? "border-primary bg-primary/5 text-foreground"
                : "border-border bg-background text-muted-foreground hover:border-muted-foreground/40 hover:text-foreground",
            )}
          >
            {chosen ? <Check className="absolute right-2 top-2 h-3.5 w-3.5 text-primary" /> : null}
            <OptionIcon className="h-6 w-6" />
            <span className="text-sm font-medium">{label}</span>
          </button>
        );
      })}
    </div>
  );
}

export function AppearanceSettingsTab() {
  return (
    <div>
      <h3 className="mb-3 text-sm font-medium text-foreground">Theme</h3>
      <ThemeChooser />
    </div>
  );
}

/** The Security row's text for a box. */
export function securityText(box: Pick<BoxSummary, "pinned" | "scheme">): string {
  if (box.pinned) return "Locked to this Dizad Ado";
  if (box.scheme.toLowerCase() === "http") return "Not encrypted (HTTP)";
  return "Standard HTTPS";
}

export function ConnectionSettingsTab({ onLeave }: { onLeave?: () => void } = {}) {
  return (
    <div className="flex flex-col gap-4">
      <ConnectionDetails />
      <PageLink to="/settings/box" label="Switch or unpair Dizad Ado" onLeave={onLeave} />
    </div>
  );
}

function ConnectionDetails() {
  const { data: box, isPending, isError, isFetching } = useQuery(connectionBoxQueryOptions());
  if (isPending) {
    return (
      <div className="flex items-center justify-center py-12">
        <LoaderCircle className="h-5 w-5 animate-spin" />
        <span className="ml-2 text-sm text-muted-foreground">Loading connection details…</span>
      </div>
    );
  }
  if (isError) {
    return (
      <div className="rounded-lg border border-destructive/30 bg-destructive/5 p-4" data-connection-error="">
        <div className="flex items-center gap-2">
          <CircleDot className="h-4 w-4 text-destructive" />
          <span className="text-sm font-medium text-destructive">Connection error</span>
        </div>
        <p className="mt-1 text-xs text-destructive/80">Unable to fetch Dizad Ado details.</p>
      </div>
    );
  }
  if (!box) {
    return (
      <div className="flex flex-col items-center rounded-lg border bg-muted/30 p-6 text-center">
        <Server className="h-8 w-8 text-muted-foreground/50" />
        <p className="mt-3 text-sm text-muted-foreground">No Dizad Ado connected</p>
        <p className="mt-1 text-xs text-muted-foreground/70">Connect to your Dizad Ado to see its details here.</p>
      </div>
    );
  }
  return (
    <div>
      <div className="[&>*+*]:border-t rounded-lg border" data-connection-rows="">
        {box.name ? <InfoRow icon={Server} label="Name" value={box.name} wide /> : null}
        <InfoRow icon={Globe} label="Host" value={box.host} wide />
        {box.port !== 443 && box.port !== 80 ? <InfoRow icon={Network} label="Port" value={String(box.port)} wide /> : null}
        <InfoRow icon={ExternalLink} label="Scheme" value={box.scheme.toUpperCase()} wide />
        <InfoRow icon={ShieldCheck} label="Security" value={securityText(box)} wide />
      </div>
      {isFetching ? (
        <div className="mt-2 flex items-center gap-2 text-xs text-muted-foreground">
          <LoaderCircle className="h-3 w-3 animate-spin" />
          Refreshing…
        </div>
      ) : null}
    </div>
  );
}

/** Icon, text and detail of the About tab's update row. */
export function updateStatusRow(u: Pick<
  AppUpdateState,
  "status" | "update" | "progress" | "error" | "autoInstall" | "skippedByBackoff"
>): { kind: string; text: string; detail: string | null } {
  const { status, update, progress, error } = u;
  if (status === "installing")
    return { kind: "spinner", text: downloadingText(progress), detail: null };
  if (status === "ready")
    return { kind: "done", text: `Version ${update?.version ?? ""} installed`, detail: "Takes effect after the next restart." };
  if (status === "checking") return { kind: "spinner", text: "Checking for updates…", detail: null };
  if (status === "error" && update)
    return {
      kind: "failed",
      text: "Update failed",
      detail: `Orvik is still running ${update.currentVersion} and is safe to keep using.`,
    };
  if (status === "error") return { kind: "failed", text: "Could not check for updates", detail: error };
  if (status === "unconfigured") return { kind: "off", text: "Updates are not configured for this build", detail: null };
  if (update)
    return {
      kind: "available",
      text: `Version ${update.version} available`,
      detail: u.autoInstall ? "This will install automatically." : null,
    };
  if (status === "current") return { kind: "done", text: "Up to date", detail: null };
  return { kind: "unknown", text: u.skippedByBackoff ? "Not checked recently" : "Not checked yet", detail: null };
}

function StatusIcon({ kind }: { kind: string }) {
  switch (kind) {
    case "spinner":
      return <LoaderCircle className="h-4 w-4 shrink-0 animate-spin text-muted-foreground" />;
    case "done":
      return <Check className="h-4 w-4 shrink-0 text-green-500" />;
    case "failed":
      return <CircleDot className="h-4 w-4 shrink-0 text-destructive" />;
    case "off":
      return <CircleDot className="h-4 w-4 shrink-0 text-muted-foreground/60" />;
    case "available":
      return <Download className="h-4 w-4 shrink-0 text-foreground" />;
    default:
      return <RefreshCw className="h-4 w-4 shrink-0 text-muted-foreground/60" />;
  }
}

export function AboutSettingsTab() {
  const updateState = useAppUpdate();
  const { status, update, autoInstall, setAutoInstall, checkNow, install, restartNow } = updateState;
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    getAppVersion().then(
      (v) => {
        if (alive && typeof v === "string") setVersion(v);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);

  const row = updateStatusRow(updateState);
  const installing = status === "installing";
  const showCheck = status !== "installing" && status !== "ready" && status !== "unconfigured";
  const showActions = !!update && (status === "ready" || !autoInstall || status === "error");

  return (
    <div className="flex flex-col gap-6">
      <div className="flex items-center gap-3">
        <BrandMark className="h-9 w-9" alt="" />
        <div className="flex flex-col">
          <span className="text-sm font-medium text-foreground">Orvik</span>
          <span className="text-xs text-muted-foreground" data-app-version="">
            {version ? `Version ${version}` : "Version unavailable"}
          </span>
        </div>
      </div>
      <div>
        <h3 className="mb-3 text-sm font-medium text-foreground">Updates</h3>
        <div className="[&>*+*]:border-t rounded-lg border">
          {status !== "unconfigured" ? (
            <div className="flex items-center justify-between gap-4 px-4 py-3">
              <div className="flex flex-col">
                <Label htmlFor="auto-update" className="text-sm font-normal">
                  Install updates automatically
                </Label>
                <span className="text-xs text-muted-foreground">
                  Downloads in the background and takes effect next time you open Orvik. Never restarts on its own.
                </span>
              </div>
              <Switch id="auto-update" checked={autoInstall} onCheckedChange={setAutoInstall} />
            </div>
          ) : null}
          <div className="flex items-center justify-between gap-4 px-4 py-3" data-update-status={status}>
            <div className="flex min-w-0 items-start gap-2.5">
              <span className="mt-0.5">
                <StatusIcon kind={row.kind} />
              </span>
              <div className="flex min-w-0 flex-col">
                <span className="text-sm">{row.text}</span>
                {row.detail ? <span className="text-xs text-muted-foreground">{row.detail}</span> : null}
              </div>
            </div>
            {showCheck ? (
              <Button variant="outline" size="sm" disabled={status === "checking"} onClick={() => void checkNow()}>
                <RefreshCw />
                Check
              </Button>
            ) : null}
          </div>
          {update?.body && status !== "ready" ? (
            <div className="px-4 py-3">
              <p className="mb-1.5 text-xs font-medium text-muted-foreground">What&apos;s new in {update.version}</p>
              <div
                data-release-notes=""
                className="max-h-28 overflow-y-auto whitespace-pre-wrap rounded-sm border bg-muted/20 p-2 text-xs text-muted-foreground"
              >
                {update.body}
              </div>
            </div>
          ) : null}
          {showActions ? (
            <div className="flex flex-wrap gap-2 px-4 py-3">
              {status === "ready" ? (
                <Button size="sm" onClick={() => void restartNow()}>
                  <RefreshCw />
                  Restart now
                </Button>
              ) : (
                <>
                  <Button
                    variant="outline"
                    size="sm"
                    disabled={installing}
                    onClick={() => void install({ relaunchAfter: false })}
                  >
                    <Download />
                    {installing ? "Installing…" : "Install on next restart"}
                  </Button>
                  <Button size="sm" disabled={installing} onClick={() => void install({ relaunchAfter: true })}>
                    <Download />
                    Install and restart
                  </Button>
                </>
              )}
            </div>
          ) : null}
        </div>
      </div>
    </div>
  );
}

/**
 * The tab's pane, 460 px high. What does not fit scrolls, and says so: the scroll bar keeps its
 * place and, while more lies below, the pane's foot fades out over a downward chevron.
 */
function SettingsPane({ tab, children }: { tab: SettingsTab; children: ReactNode }) {
  const pane = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const [more, setMore] = useState(false);
  useEffect(() => {
    const el = pane.current;
    if (!el) return;
    const update = () => setMore(el.scrollTop + el.clientHeight < el.scrollHeight - 1);
    update();
    el.addEventListener("scroll", update, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    if (resized && content.current) resized.observe(content.current);
    return () => {
      el.removeEventListener("scroll", update);
      resized?.disconnect();
    };
  }, [tab]);
  return (
    <div className="relative min-w-0 flex-1">
      <div
        ref={pane}
        data-settings-pane=""
        className="h-[var(--settings-pane-height)] overflow-y-auto p-4 [scrollbar-gutter:stable] [scrollbar-width:thin] sm:p-6"
      >
        <div ref={content}>{children}</div>
      </div>
      {more ? (
        <div
          aria-hidden="true"
          data-settings-more=""
          className="pointer-events-none absolute inset-x-0 bottom-0 flex h-7 items-end justify-center rounded-br-lg bg-gradient-to-t from-background to-transparent"
        >
          <ChevronDown className="h-4 w-4 text-muted-foreground" />
        </div>
      ) : null}
    </div>
  );
}

// The pane is 460 px high, or less so that the dialog (its 3.5rem title row and 1 px borders
// included) fits the window's height less the dialog's margins; it scrolls inside.
const SETTINGS_SIZE = { "--settings-pane-height": "min(460px, calc(100vh - 2rem - 3.5rem - 2px))" } as CSSProperties;

export function SettingsDialog({
  open,
  onOpenChange,
  initialTab = "appearance",
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  initialTab?: SettingsTab;
}) {
  const [tab, setTab] = useState<SettingsTab>(initialTab);
  const [seen, setSeen] = useState({ open, initialTab });
  // Each opening (and a new initial tab while open) starts on the initial tab.
  if (seen.open !== open || seen.initialTab !== initialTab) {
    setSeen({ open, initialTab });
    if (open) setTab(initialTab);
  }

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        data-settings-dialog=""
        aria-describedby={undefined}
        className="flex flex-col gap-0 overflow-clip p-0 sm:max-w-[720px]"
        style={SETTINGS_SIZE}
      >
        <div className="flex h-14 shrink-0 items-center border-b px-6">
          <DialogTitle className="text-base font-semibold tracking-normal">Settings</DialogTitle>
        </div>
        <Tabs
          orientation="vertical"
          value={tab}
          onValueChange={(v) => setTab(v as SettingsTab)}
          className="flex min-h-0 min-w-0"
        >
          <TabsList className="h-auto max-h-[var(--settings-pane-height)] w-32 shrink-0 flex-col items-stretch justify-start gap-1 overflow-y-auto rounded-none rounded-l-lg border-r bg-muted/30 p-3 sm:w-40">
            {settingsTabs.map((t) => (
              <TabsTrigger
                key={t.id}
                value={t.id}
                data-settings-tab={t.id}
                className="justify-start rounded-md px-3 py-2 text-sm text-muted-foreground hover:text-foreground data-[state=active]:bg-background data-[state=active]:text-foreground data-[state=active]:shadow-sm"
              >
                {t.label}
              </TabsTrigger>
            ))}
          </TabsList>
          <SettingsPane tab={tab}>
            <TabsContent value="account" className="mt-0">
              <AccountSettingsTab onLeave={() => onOpenChange(false)} />
            </TabsContent>
            <TabsContent value="appearance" className="mt-0">
              <AppearanceSettingsTab />
            </TabsContent>
            <TabsContent value="connection" className="mt-0">
              <ConnectionSettingsTab onLeave={() => onOpenChange(false)} />
            </TabsContent>
            <TabsContent value="about" className="mt-0">
              <AboutSettingsTab />
            </TabsContent>
          </SettingsPane>
        </Tabs>
      </DialogContent>
    </Dialog>
  );
}

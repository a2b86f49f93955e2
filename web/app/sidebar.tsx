import { useEffect, useRef, useState, type ComponentType, type SVGProps } from "react";
import { Link, useLocation, useNavigate } from "@tanstack/react-router";
import {
  Activity,
  FileText,
  KeyRound,
  LayoutDashboard,
  Lock,
  LockOpen,
  MessageSquare,
  Plug,
  Plus,
  Search,
  Terminal,
  X,
} from "lucide-react";
import { useChatThreads } from "../chat/chat-context";
import { useAuth } from "../session/auth-provider";
import { readStorage, writeStorage } from "../shell/storage";
import { BrandMark, Button, Input, PaperclipIcon } from "../shell/ui";
import { cn } from "../shell/utils";

export type SidebarMode = "chat" | "api";
export type SettingsTab = "account" | "appearance" | "connection" | "about";

export interface NavItem {
  name: string;
  href: string;
  icon: ComponentType<SVGProps<SVGSVGElement>>;
}

export const chatNavItems: NavItem[] = [
  { name: "New chat", href: "/chat", icon: Plus },
  { name: "Files", href: "/files", icon: PaperclipIcon },
  { name: "Skills", href: "/me/skills", icon: FileText },
  { name: "Connections", href: "/me/connections", icon: Plug },
];

export const apiNavItems: NavItem[] = [
  { name: "Dashboard", href: "/dashboard", icon: LayoutDashboard },
  { name: "API keys", href: "/me/api-keys", icon: KeyRound },
  { name: "Analytics", href: "/me/activity", icon: Activity },
  { name: "Playground", href: "/me/api-playground", icon: Terminal },
];

export const SIDEBAR_LOCKED_KEY = "orvik.sidebarLocked";
const CLOSE_DELAY_MS = 100;
export const SEARCH_DELAY_MS = 250;

/** The sidebar mode a path belongs to; plain text prefixes, tried in order. Null: none of its own. */
export function sidebarModeForPath(path: string): SidebarMode | null {
  if (path === "/dashboard" || ["/me/api-keys", "/me/activity", "/me/api-playground"].some((p) => path.startsWith(p)))
    return "api";
  if (path === "/chat" || ["/chat/", "/files", "/me/skills", "/me/connections"].some((p) => path.startsWith(p)))
    return "chat";
  return null;
}

/** Whether a nav item is the current page: its path, or a path below it. */
export function isNavItemActive(href: string, currentPath: string): boolean {
  return currentPath === href || currentPath.startsWith(`${href}/`);
}

export function SidebarModeSwitch({
  mode,
  onChange,
  collapsed,
}: {
  mode: SidebarMode;
  onChange: (mode: SidebarMode) => void;
  collapsed: boolean;
}) {
  const other: SidebarMode = mode === "chat" ? "api" : "chat";
  if (collapsed) {
    const Icon = mode === "chat" ? MessageSquare : Terminal;
    const label = mode === "chat" ? "Chat - switch to API" : "API - switch to Chat";
    // No tooltip: hovering the collapsed rail opens it, and the system's tooltip, once asked
    // for, would stay over the opened sidebar.
    return (
      <button
        type="button"
        aria-label={label}
        data-sidebar-mode-switch={mode}
        onClick={() => onChange(other)}
        className="flex h-10 w-full items-center justify-center rounded-lg bg-muted text-foreground transition-colors hover:bg-accent"
      >
        <Icon className="h-5 w-5" />
      </button>
    );
  }
  const segment = (value: SidebarMode, label: string, Icon: typeof MessageSquare) => (
    <button
      type="button"
      aria-pressed={mode === value}
      data-sidebar-mode={value}
      onClick={() => onChange(value)}
      className={cn(
        "flex flex-1 items-center justify-center gap-2 rounded-md px-3 text-sm font-medium transition-colors",
        mode === value ? "bg-background text-foreground shadow-sm" : "text-muted-foreground hover:text-foreground",
      )}
    >
      <Icon className="h-5 w-5" />
      {label}
    </button>
  );
  return (
    <div className="flex h-10 rounded-lg bg-muted p-0.5" data-sidebar-mode-switch={mode}>
      {segment("chat", "Chat", MessageSquare)}
      {segment("api", "API", Terminal)}
    </div>
  );
}

export function SidebarNavItem({
  item,
  currentPath,
  collapsed,
  onClick,
}: {
  item: NavItem;
  currentPath: string;
  collapsed: boolean;
  onClick?: () => void;
}) {
  const active = isNavItemActive(item.href, currentPath);
  const Icon = item.icon;
  return (
    <Link
      to={item.href}
      onClick={onClick}
      aria-label={collapsed ? item.name : undefined}
      data-nav-item={item.href}
      data-active={active ? "" : undefined}
      className={cn(
        "flex h-10 shrink-0 items-center gap-3 whitespace-nowrap rounded-lg text-sm font-medium transition-colors",
        collapsed ? "justify-center" : "px-3",
        active ? "bg-foreground text-background dark:font-semibold" : "text-muted-foreground hover:bg-muted hover:text-foreground",
      )}
    >
      <Icon className="h-5 w-5 shrink-0" />
      {collapsed ? null : <span className="truncate">{item.name}</span>}
    </Link>
  );
}

/** The thread's name as the list shows it. */
export function threadTitle(name: string | null | undefined): string {
  const trimmed = (name ?? "").trim();
  return trimmed === "" ? "Untitled" : trimmed;
}

/** `onChosen`: called once a picked chat is open (the narrow-screen menu closes itself with it). */
export function RecentChats({ collapsed, onChosen }: { collapsed: boolean; onChosen?: () => void }) {
  // Collapsing takes the list away, and with it any open search.
  return collapsed ? null : <RecentChatsList onChosen={onChosen} />;
}

function RecentChatsList({ onChosen }: { onChosen?: () => void }) {
  const { threads, activeThreadId, selectThread, refreshThreads } = useChatThreads();
  const navigate = useNavigate();
  const [searching, setSearching] = useState(false);
  const [query, setQuery] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Whether a search is open, kept for the close that comes with the list going away.
  const searchOpen = useRef(false);
  const refresh = useRef(refreshThreads);
  useEffect(() => {
    refresh.current = refreshThreads;
  }, [refreshThreads]);

  const cancelTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  // A search closed in any way (its button, the sidebar collapsing, the list going away) shows
  // the whole list again.
  useEffect(
    () => () => {
      cancelTimer();
      if (searchOpen.current) void refresh.current();
    },
    [],
  );

  const toggleSearch = () => {
    cancelTimer();
    setQuery("");
    if (searching) {
      searchOpen.current = false;
      setSearching(false);
      void refreshThreads();
    } else {
      searchOpen.current = true;
      setSearching(true);
    }
  };
  const onQueryChange = (text: string) => {
    setQuery(text);
    cancelTimer();
    timer.current = setTimeout(() => {
      timer.current = null;
      void refreshThreads(text === "" ? undefined : text);
    }, SEARCH_DELAY_MS);
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col gap-1.5 pt-3" data-recent-chats="">
      <div className="flex items-center justify-between px-3">
        <span className="text-xs font-medium uppercase tracking-wider text-muted-foreground">Recent chats</span>
        <Button
          variant="ghost"
          size="icon"
          className="h-6 w-6"
          title={searching ? "Close search" : "Search chats"}
          aria-label={searching ? "Close search" : "Search chats"}
          onClick={toggleSearch}
        >
          {searching ? <X /> : <Search />}
        </Button>
      </div>
      {searching ? (
        <div className="px-1">
          <Input
            autoFocus
            value={query}
            placeholder="Search chats…"
            className="h-7 text-xs"
            onChange={(e) => onQueryChange(e.target.value)}
          />
        </div>
      ) : null}
      {threads.length ? (
        <div className="flex min-h-0 flex-col gap-0.5 overflow-y-auto px-1 pb-1">
          {threads.map((t) => {
            const title = threadTitle(t.name);
            const active = t.id === activeThreadId;
            return (
              <button
                key={t.id}
                type="button"
                title={title}
                data-thread={t.id}
                onClick={async () => {
                  await selectThread(t.id);
                  await navigate({ to: "/chat" });
                  onChosen?.();
                }}
                className={cn(
                  "flex shrink-0 items-center gap-2 rounded-md px-3 py-1.5 text-left text-sm transition-colors",
                  active ? "bg-muted text-foreground" : "text-muted-foreground hover:bg-muted/60",
                )}
              >
                <MessageSquare className="h-4 w-4 shrink-0" />
                <span className="truncate">{title}</span>
              </button>
            );
          })}
        </div>
      ) : (
        <p className="px-3 text-xs text-muted-foreground">No recent chats</p>
      )}
    </div>
  );
}

/** The initial and the label of the account button. */
export function accountInitial(user: { name?: string | null; email?: string | null } | null): string {
  const name = user?.name?.trim() ?? "";
  if (name) return name.charAt(0).toUpperCase();
  const email = user?.email ?? "";
  return email ? email.charAt(0).toUpperCase() : "?";
}

export function accountLabel(user: { name?: string | null; email?: string | null } | null): string {
  return user?.name?.trim() || user?.email || "Account";
}

export function AccountButton({
  collapsed,
  onOpenSettings,
}: {
  collapsed: boolean;
  onOpenSettings: (tab?: SettingsTab) => void;
}) {
  const { user } = useAuth();
  return (
    <div className={cn("border-t", collapsed ? "p-2" : "p-3")}>
      <button
        type="button"
        title="Account"
        data-account-button=""
        onClick={() => onOpenSettings("account")}
        className={cn(
          "flex h-9 w-full items-center rounded-lg text-sm text-muted-foreground transition-colors hover:bg-muted hover:text-foreground",
          collapsed ? "justify-center" : "gap-3 px-3",
        )}
      >
        <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-muted-foreground/20 text-xs font-medium text-foreground">
          {accountInitial(user)}
        </span>
        {collapsed ? null : <span className="truncate text-left font-medium text-foreground">{accountLabel(user)}</span>}
      </button>
    </div>
  );
}

function readLocked(): boolean {
  return readStorage(SIDEBAR_LOCKED_KEY) === "true";
}

export function Sidebar({
  onMobileClose,
  isMobile = false,
  onOpenSettings,
}: {
  onMobileClose?: () => void;
  isMobile?: boolean;
  onOpenSettings: (tab?: SettingsTab) => void;
}) {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const { newChat } = useChatThreads();
  const pathMode = sidebarModeForPath(pathname);
  const [lastMode, setLastMode] = useState<SidebarMode>(pathMode ?? "chat");
  if (pathMode && pathMode !== lastMode) setLastMode(pathMode);
  const mode = pathMode ?? lastMode;

  const [locked, setLocked] = useState(readLocked);
  const [hovered, setHovered] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancelClose = () => {
    if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    closeTimer.current = null;
  };
  useEffect(() => cancelClose, []);

  const open = isMobile || locked || hovered;
  const collapsed = !open;
  const tracksHover = !isMobile && !locked;

  const onPointerEnter = () => {
    if (!tracksHover) return;
    cancelClose();
    setHovered(true);
  };
  const onPointerLeave = () => {
    if (!tracksHover) return;
    cancelClose();
    closeTimer.current = setTimeout(() => {
      closeTimer.current = null;
      setHovered(false);
    }, CLOSE_DELAY_MS);
  };
  const toggleLock = () => {
    const next = !locked;
    setLocked(next);
    writeStorage(SIDEBAR_LOCKED_KEY, next ? "true" : "false");
  };
  const chooseMode = (next: SidebarMode) => {
    if (next === mode) return;
    void navigate({ to: next === "chat" ? "/chat" : "/dashboard" });
  };

  const items = mode === "chat" ? chatNavItems : apiNavItems;
  const side = collapsed ? "px-2" : "px-3";

  return (
    <aside
      data-sidebar=""
      data-mode={mode}
      data-open={open ? "" : undefined}
      onMouseEnter={onPointerEnter}
      onMouseLeave={onPointerLeave}
      className={cn(
        "flex h-full shrink-0 flex-col overflow-hidden bg-background transition-[width] duration-300 ease-out",
        isMobile ? "w-full" : cn("rounded-xl border", open ? "w-64" : "w-16"),
      )}
    >
      <div
        data-orvik-drag-region=""
        className={cn("flex h-12 shrink-0 items-center", collapsed ? "justify-center px-2" : "justify-between px-3")}
      >
        <div data-orvik-no-drag="" className={cn("flex items-center gap-2", !collapsed && "px-3")}>
          <BrandMark className="h-6 w-6" alt="" />
          {collapsed ? null : <span className="text-[22px] font-semibold tracking-tight">Orvik</span>}
        </div>
        {isMobile ? (
          <Button variant="ghost" size="icon" className="h-8 w-8" title="Close sidebar" onClick={onMobileClose}>
            <X />
          </Button>
        ) : open ? (
          <Button
            variant="ghost"
            size="icon"
            className="h-8 w-8"
            title={locked ? "Unlock sidebar" : "Lock sidebar open"}
            aria-label={locked ? "Unlock sidebar" : "Lock sidebar open"}
            onClick={toggleLock}
          >
            {locked ? <Lock /> : <LockOpen />}
          </Button>
        ) : null}
      </div>
      <div className={cn("pb-2", side)}>
        <SidebarModeSwitch mode={mode} onChange={chooseMode} collapsed={collapsed} />
      </div>
      <nav className={cn("flex min-h-0 flex-1 flex-col", side)}>
        <div className="flex shrink-0 flex-col gap-1 overflow-y-auto">
          {items.map((item) => (
            <SidebarNavItem
              key={item.href}
              item={item}
              currentPath={pathname}
              collapsed={collapsed}
              onClick={() => {
                if (item.name === "New chat") newChat();
                onMobileClose?.();
              }}
            />
          ))}
        </div>
        {mode === "chat" && open ? <RecentChats collapsed={collapsed} onChosen={onMobileClose} /> : null}
      </nav>
      <AccountButton collapsed={collapsed} onOpenSettings={onOpenSettings} />
    </aside>
  );
}

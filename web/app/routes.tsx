import type { ReactNode } from "react";
import {
  createRootRoute,
  createRoute,
  createRouter,
  lazyRouteComponent,
  redirect,
  Outlet,
  useLocation,
  type AnyRoute,
} from "@tanstack/react-router";
import { ThemeProvider } from "../shell/theme";
import { AuthProvider } from "../session/auth-provider";
import { ChatProvider } from "../chat/chat-context";
import { RootGateContainer } from "./gate";
import { AppLayout } from "./layout";
import {
  ActivityPage,
  ApiKeysPage,
  BoxSettingsPage,
  ChatPage,
  ConnectionsPage,
  DashboardPage,
  FilesPage,
  PlaygroundPage,
  ProfilePage,
  SkillsPage,
} from "./pages";

export const E2E_PATH = "/__e2e";

function RootComponent({ bare }: { bare: boolean }) {
  const { pathname } = useLocation();
  if (bare && pathname.startsWith(E2E_PATH)) return <Outlet />;
  return (
    <ThemeProvider>
      <AuthProvider>
        <RootGateContainer>
          <ChatProvider>
            <div className="h-full bg-background">
              <AppLayout />
            </div>
          </ChatProvider>
        </RootGateContainer>
      </AuthProvider>
    </ThemeProvider>
  );
}

/** True when the page was opened for native end-to-end tests. */
export function e2eEnabled(search: string = typeof window !== "undefined" ? window.location.search : ""): boolean {
  return new URLSearchParams(search).get("e2e") === "1";
}

export function buildRouter(options: { e2e?: boolean } = {}) {
  const bare = !!options.e2e;
  const rootRoute = createRootRoute({ component: () => <RootComponent bare={bare} /> });
  const page = (path: string, component: () => ReactNode) =>
    createRoute({ getParentRoute: () => rootRoute, path, component });

  const routes: AnyRoute[] = [
    createRoute({
      getParentRoute: () => rootRoute,
      path: "/",
      beforeLoad: () => {
        throw redirect({ to: "/chat" });
      },
    }),
    page("/dashboard", DashboardPage),
    page("/chat", ChatPage),
    page("/me/activity", ActivityPage),
    page("/files", FilesPage),
    page("/me/api-keys", ApiKeysPage),
    page("/me/api-playground", PlaygroundPage),
    page("/me/profile", ProfilePage),
    page("/settings/box", BoxSettingsPage),
    page("/me/skills", SkillsPage),
    page("/me/connections", ConnectionsPage),
  ];

  if (options.e2e) {
    // Rendered outside the gate (see RootComponent). The test pages are chunks of their own
    // (assets/test, see vite.config.ts), which only a test build of the app embeds.
    const test = (path: string, component: Parameters<typeof lazyRouteComponent>[0], name: string) =>
      createRoute({ getParentRoute: () => rootRoute, path, component: lazyRouteComponent(component, name) });
    routes.push(
      test(E2E_PATH, () => import("./e2e"), "E2ePage"),
      test(`${E2E_PATH}/kit`, () => import("./kit-gallery"), "KitGallery"),
      test(`${E2E_PATH}/markdown`, () => import("../chat/markdown/gallery"), "MarkdownGallery"),
      test(`${E2E_PATH}/export`, () => import("./e2e"), "E2eExportPage"),
    );
  }

  const router = createRouter({ routeTree: rootRoute.addChildren(routes) });
  return { rootRoute, router };
}

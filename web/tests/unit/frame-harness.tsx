// Renders pieces of the application frame inside a memory router, the query cache, a fixed
// signed-in user, the chat state and the update state, all over the fake bridge.
import type { ReactNode } from "react";
import { act, render } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import {
  createMemoryHistory,
  createRootRoute,
  createRoute,
  createRouter,
  Outlet,
  RouterProvider,
  type AnyRouter,
} from "@tanstack/react-router";
import { createQueryClient } from "../../shell/command";
import { ThemeProvider } from "../../shell/theme";
import { UpdateProvider } from "../../shell/update";
import { ChatProvider } from "../../chat/chat-context";
import { AuthContext, type AuthContextValue } from "../../session/auth-provider";
import { installFakeIpc, type FakeIpc, type Handler } from "./fake-ipc";

export const PATHS = [
  "/chat",
  "/dashboard",
  "/files",
  "/me/activity",
  "/me/api-keys",
  "/me/api-playground",
  "/me/profile",
  "/settings/box",
  "/me/skills",
  "/me/connections",
  "/chatter",
  "/dashboard/x",
];

export interface FrameOptions {
  path?: string;
  handlers?: Record<string, Handler>;
  auth?: Partial<AuthContextValue>;
}

export interface Frame {
  ipc: FakeIpc;
  router: AnyRouter;
  client: QueryClient;
  navigate: (to: string) => Promise<void>;
}

export async function renderFrame(ui: ReactNode, options: FrameOptions = {}): Promise<Frame> {
  const ipc = installFakeIpc({
    "plugin:event|listen": () => 1,
    "plugin:app|version": () => "0.5.0",
    "plugin:updater|check": () => null,
    chat_list_threads: () => ({ data: [], next_cursor: null }),
    ...options.handlers,
  });
  const client = createQueryClient();
  const auth = {
    user: { id: "u1", email: "ann@example.com", name: "Ann" },
    isAuthenticated: true,
    logout: async () => undefined,
    ...options.auth,
  } as AuthContextValue;
  const rootRoute = createRootRoute({
    component: () => (
      <ThemeProvider>
        <AuthContext.Provider value={auth}>
          <UpdateProvider>
            <ChatProvider>
              {ui}
              <Outlet />
            </ChatProvider>
          </UpdateProvider>
        </AuthContext.Provider>
      </ThemeProvider>
    ),
  });
  const routes = PATHS.map((path) =>
    createRoute({ getParentRoute: () => rootRoute, path, component: () => <div data-page={path} /> }),
  );
  const router = createRouter({
    routeTree: rootRoute.addChildren(routes),
    history: createMemoryHistory({ initialEntries: [options.path ?? "/chat"] }),
  });
  await act(async () => {
    render(
      <QueryClientProvider client={client}>
        <RouterProvider router={router} />
      </QueryClientProvider>,
    );
  });
  await act(async () => undefined);
  return {
    ipc,
    router,
    client,
    navigate: async (to: string) => {
      await act(async () => {
        await router.navigate({ to });
      });
    },
  };
}

export { threadRecord as thread } from "../chat-records.mjs";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { RouterProvider } from "@tanstack/react-router";
import "../shell/index.css";
import { Channel, installBridge, listen } from "../shell/bridge";
import { invokeCommand, queryClient } from "../shell/command";
import { buildRouter, E2E_PATH, e2eEnabled } from "./routes";

declare global {
  interface Window {
    __orvikTest?: { invokeCommand: typeof invokeCommand; Channel: typeof Channel; listen: typeof listen };
  }
}

installBridge();
if (e2eEnabled()) window.__orvikTest = { invokeCommand, Channel, listen };

// The window opens "index.html"; the routes live at "/" and below.
if (window.location.pathname === "/index.html") {
  const to = e2eEnabled() ? E2E_PATH : "/";
  window.history.replaceState(null, "", to + window.location.search + window.location.hash);
}

const { router } = buildRouter({ e2e: e2eEnabled() });

// The global shortcut's "new-chat" opens the chat; listened to for the life of the page.
void listen("new-chat", () => {
  if (router.state.location.pathname !== "/chat") void router.navigate({ to: "/chat" });
}).catch(() => undefined);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <RouterProvider router={router} />
    </QueryClientProvider>
  </StrictMode>,
);

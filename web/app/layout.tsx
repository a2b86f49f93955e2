import { Outlet } from "@tanstack/react-router";
import { BrandMark } from "../shell/ui";

/** Frame of the signed-in application. Placeholder until the layout lands. */
export function AppLayout() {
  return (
    <div className="flex h-screen flex-col overflow-hidden bg-muted text-foreground" data-stage="app">
      <header className="flex h-11 shrink-0 items-center gap-3 pl-[86px] pr-4" data-orvik-drag-region="">
        <BrandMark className="h-6 w-6" alt="" />
        <span className="text-[22px] font-semibold tracking-tight">Orvik</span>
      </header>
      <div className="flex min-h-0 flex-1 gap-2 px-2 pb-2">
        <div className="flex-1 overflow-hidden rounded-xl border bg-background">
          <main className="h-full overflow-y-auto p-6">
            <Outlet />
          </main>
        </div>
      </div>
    </div>
  );
}

import { useQuery } from "@tanstack/react-query";
import { Link } from "@tanstack/react-router";
import { Activity, Boxes, Hash, KeyRound, Plus, Terminal } from "lucide-react";
import { currentBoxQueryOptions } from "../box/api";
import { boxUrl } from "../box/address";
import { useAuth } from "../session/auth-provider";
import { Badge, Button, Card, CardContent, CardDescription, CardHeader, CardTitle, PageHeader, Skeleton } from "../shell/ui";
import { apiKeysQueryOptions, dashboardModelsQueryOptions, dashboardUsageQueryOptions } from "./api";
import { formatDate, formatGrouped, formatRelativeTime, lastSevenDays } from "./format";
import { shellQuote } from "./playground";
import { CompactNumber, CopyButton, InfoRow, StatTile, UsageBars } from "./widgets";

/** The name the dashboard greets: the user's name, else the start of the address, else "there". */
export function greetingName(user: { name?: string | null; email?: string | null } | null | undefined): string {
  const name = user?.name?.trim() ?? "";
  if (name !== "" && name !== user?.email) return name;
  const local = (user?.email ?? "").split("@")[0];
  return local !== "" ? local : "there";
}

/** The four lines of the quick-start request. */
export function quickStartLines(baseUrl: string, model: string): string[] {
  const body = JSON.stringify({ model, messages: [{ role: "user", content: "Hello" }] });
  return [
    `curl ${baseUrl}/chat/completions \\`,
    `  -H "Authorization: Bearer $ORVIK_API_KEY" \\`,
    `  -H "Content-Type: application/json" \\`,
    `  -d ${shellQuote(body)}`,
  ];
}

/** The developer console's first page. */
export function DashboardPage() {
  const { user } = useAuth();
  const box = useQuery(currentBoxQueryOptions());
  const models = useQuery(dashboardModelsQueryOptions());
  const usage = useQuery(dashboardUsageQueryOptions());
  const keys = useQuery(apiKeysQueryOptions());

  const modelList = models.data ?? [];
  const keyList = keys.data ?? [];
  const days = lastSevenDays(usage.data?.daily);
  const baseUrl = box.data ? boxUrl(box.data, "/v1") : "https://YOUR_BOX/v1";
  const model = modelList[0]?.id ?? "MODEL";
  const sample = quickStartLines(baseUrl, model);

  return (
    <div className="mx-auto flex w-full max-w-5xl flex-col gap-6" data-page="dashboard">
      <PageHeader title={<>Hello, {greetingName(user)}</>} description="Your API console on your Dizad Ado.">
        <Button asChild size="sm">
          <Link to="/me/api-keys">
            <KeyRound className="h-4 w-4" />
            Create API key
          </Link>
        </Button>
        <Button asChild size="sm" variant="outline">
          <Link to="/me/api-playground">
            <Terminal className="h-4 w-4" />
            Playground
          </Link>
        </Button>
      </PageHeader>

      {/* In a narrow window the figures take a row each rather than overflowing their tiles. */}
      <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-4">
        <StatTile
          icon={<Activity />}
          label="Requests (7d)"
          value={<CompactNumber value={usage.data?.total_requests ?? 0} />}
          loading={usage.isPending}
          error={usage.isError}
        />
        <StatTile
          icon={<Hash />}
          label="Tokens (7d)"
          value={<CompactNumber value={usage.data?.total_tokens ?? 0} />}
          loading={usage.isPending}
          error={usage.isError}
        />
        <StatTile
          icon={<KeyRound />}
          label="Active keys"
          value={formatGrouped(keyList.filter((k) => k.is_active).length)}
          loading={keys.isPending}
          error={keys.isError}
        />
        <StatTile
          icon={<Boxes />}
          label="Models"
          value={formatGrouped(modelList.length)}
          loading={models.isPending}
          error={models.isError}
        />
      </div>

      <div className="[&>*+*]:border-t rounded-lg border" data-slot="dashboard-info">
        <InfoRow label="Base URL" value={baseUrl} />
        {modelList.length ? (
          <InfoRow label="Active model" value={model} />
        ) : models.isPending ? (
          <div className="flex items-center gap-3 px-4 py-2.5">
            <span className="w-24 shrink-0 text-sm text-muted-foreground">Active model</span>
            <Skeleton className="h-5 w-48" />
          </div>
        ) : null}
        {!box.data && !box.isPending ? <p className="px-4 py-2.5 text-sm text-muted-foreground">No box connected</p> : null}
      </div>

      <Card>
        <CardHeader>
          <CardTitle className="text-base">Requests</CardTitle>
          <CardDescription>Last 7 days</CardDescription>
        </CardHeader>
        <CardContent>
          {usage.isPending ? (
            <Skeleton className="h-40" />
          ) : usage.isError ? (
            <p className="text-sm text-muted-foreground">No usage data</p>
          ) : (
            <UsageBars days={days} field="requests" />
          )}
        </CardContent>
      </Card>

      {/* Columns of the window's width at most: a long line (the quick start) scrolls in its own box. */}
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        <Card>
          <CardHeader className="flex-row items-center justify-between">
            <CardTitle className="text-base">API keys</CardTitle>
            <Link to="/me/api-keys" className="text-sm text-muted-foreground hover:text-foreground">
              Manage
            </Link>
          </CardHeader>
          <CardContent>
            {keys.isPending ? (
              <div className="flex flex-col gap-2">
                <Skeleton className="h-4 w-full" />
                <Skeleton className="h-4 w-2/3" />
              </div>
            ) : keyList.length === 0 ? (
              <div className="flex flex-col items-center gap-2 py-4 text-center">
                <span className="flex h-10 w-10 items-center justify-center rounded-full bg-muted">
                  <KeyRound className="h-4 w-4 text-muted-foreground" />
                </span>
                <p className="text-sm text-muted-foreground">No API keys yet</p>
                <Button asChild size="sm">
                  <Link to="/me/api-keys">
                    <Plus className="h-4 w-4" />
                    Create API key
                  </Link>
                </Button>
              </div>
            ) : (
              <ul className="flex flex-col [&>*+*]:border-t" data-slot="dashboard-keys">
                {keyList.slice(0, 4).map((k) => (
                  <li key={k.id} className="flex items-center gap-3 py-2">
                    <KeyRound className="h-4 w-4 shrink-0 text-muted-foreground" />
                    <div className="flex min-w-0 flex-1 flex-col">
                      <span className="truncate text-sm font-medium">{k.name}</span>
                      <span className="font-mono text-xs text-muted-foreground">{k.prefix}…</span>
                    </div>
                    {k.is_active ? (
                      <div className="flex flex-col items-end text-xs text-muted-foreground">
                        <span>Created {formatDate(k.created_at)}</span>
                        <span>{k.last_used_at ? `Last used ${formatRelativeTime(k.last_used_at)}` : "Never used"}</span>
                      </div>
                    ) : (
                      <Badge variant="outline">Revoked</Badge>
                    )}
                  </li>
                ))}
              </ul>
            )}
          </CardContent>
        </Card>
        <Card>
          <CardHeader className="flex-row items-center justify-between">
            <CardTitle className="text-base">Quick start</CardTitle>
            <Link to="/me/api-playground" className="text-sm text-muted-foreground hover:text-foreground">
              Open Playground
            </Link>
          </CardHeader>
          <CardContent>
            <div className="relative rounded-md bg-zinc-950 p-3 text-zinc-100">
              <CopyButton text={sample.join("\n")} className="absolute right-2 top-2 text-zinc-400 hover:text-zinc-100" />
              <pre className="overflow-x-auto pr-6 font-mono text-xs leading-relaxed" data-slot="quick-start">
                {sample.join("\n")}
              </pre>
            </div>
          </CardContent>
        </Card>
      </div>
    </div>
  );
}

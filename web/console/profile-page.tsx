import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { useAuth } from "../session/auth-provider";
import { ChangePasswordCard } from "../session/password-screens";
import {
  Badge,
  Button,
  Card,
  CardContent,
  CardDescription,
  CardHeader,
  CardTitle,
  ConfirmDialog,
  Skeleton,
  PageHeader,
} from "../shell/ui";
import { errorText } from "../shell/command";
import { meQueryOptions, type MeView } from "../session/api";

export function roleLabel(me: Pick<MeView, "is_platform_admin" | "is_orvik_admin">): string {
  if (me.is_platform_admin) return "Platform admin";
  if (me.is_orvik_admin) return "Orvik admin";
  return "Member";
}

function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4 py-2">
      <dt className="text-sm text-muted-foreground">{label}</dt>
      <dd className="min-w-0 truncate text-sm">{children}</dd>
    </div>
  );
}

/** Who the user is on the box, the password, and sign-out on every device. */
export function ProfilePage() {
  const { logoutAll } = useAuth();
  const me = useQuery(meQueryOptions());
  const [open, setOpen] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const signOutEverywhere = async () => {
    setRunning(true);
    setError(null);
    try {
      await logoutAll();
    } catch (err) {
      setError(errorText(err, "Could not sign you out everywhere."));
    } finally {
      setRunning(false);
    }
  };

  const onOpenChange = (next: boolean) => {
    setOpen(next);
    if (!next) setError(null);
  };

  return (
    <div className="mx-auto flex h-full w-full max-w-5xl flex-col gap-4" data-page="profile">
      <PageHeader description="Account details and security" />
      <div className="grid min-h-0 gap-4 lg:grid-cols-2">
        <Card className="max-h-full overflow-y-auto">
          <CardHeader>
            <CardTitle className="text-base">Account</CardTitle>
            <CardDescription>Who you are on your Dizad Ado</CardDescription>
          </CardHeader>
          <CardContent className="flex flex-col gap-4">
            {me.isPending ? (
              <div className="flex flex-col gap-2">
                <Skeleton className="h-4 w-2/3" />
                <Skeleton className="h-4 w-1/2" />
                <Skeleton className="h-4 w-1/3" />
              </div>
            ) : me.isError ? (
              <p className="text-sm text-destructive">{errorText(me.error, "Could not load your profile.")}</p>
            ) : (
              <dl className="[&>*+*]:border-t" data-slot="profile-rows">
                <Row label="Name">{me.data.name?.trim() || "-"}</Row>
                <Row label="Email">{me.data.email}</Row>
                <Row label="Role">{roleLabel(me.data)}</Row>
                <Row label="Status">
                  {me.data.is_verified ? (
                    <Badge variant="secondary">Verified</Badge>
                  ) : (
                    <span className="text-muted-foreground">Unverified</span>
                  )}
                </Row>
              </dl>
            )}
            <div className="flex flex-col gap-2 border-t pt-4">
              <h3 className="text-sm font-medium">Sessions</h3>
              <p className="text-sm text-muted-foreground">Sign out on every device and revoke all active sessions.</p>
              <div>
                <Button size="sm" variant="destructive" onClick={() => setOpen(true)}>
                  Sign out everywhere
                </Button>
              </div>
            </div>
          </CardContent>
        </Card>
        <Card className="max-h-full overflow-y-auto">
          <CardHeader>
            <CardTitle className="text-base">Security</CardTitle>
            <CardDescription>Your sign-in password</CardDescription>
          </CardHeader>
          <CardContent>
            <ChangePasswordCard />
          </CardContent>
        </Card>
      </div>

      <ConfirmDialog
        open={open}
        onOpenChange={onOpenChange}
        title="Sign out everywhere"
        description="This signs you out on all devices and revokes every active session. You'll need to sign in again."
        error={error}
        cancelDisabled={running}
        confirmDisabled={running}
        confirmLabel={running ? "Signing out…" : "Sign out everywhere"}
        onConfirm={() => void signOutEverywhere()}
      />
    </div>
  );
}

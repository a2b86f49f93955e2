import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { createQueryClient } from "../../shell/command";
import { AuthProvider } from "../../session/auth-provider";
import { ChangePasswordCard, EnrolmentForm, ForcedPasswordChange, PASSWORD_TEXT } from "../../session/password-screens";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";

const USER = { id: "u1", email: "ann@example.com", name: "Ann" };
const GRANT = { user: USER, expires_in: 3600, must_set_password: true };

const flush = async () => {
  for (let i = 0; i < 10; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
};

function mount(node: ReactNode, handlers: Record<string, Handler>) {
  const ipc = installFakeIpc({ auth_ensure_fresh: () => GRANT, auth_is_locked: () => false, ...handlers });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <AuthProvider>{node}</AuthProvider>
    </QueryClientProvider>,
  );
  return ipc;
}

const set = (id: string, value: string) => fireEvent.change(document.getElementById(id)!, { target: { value } });
const submit = (id: string) => fireEvent.submit(document.getElementById(id)!.closest("form")!);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("EnrolmentForm", () => {
  it("sends the code trimmed; blanks keep Continue disabled; an expired code at the password stage goes back with its text", async () => {
    const ipc = mount(<EnrolmentForm onBack={() => undefined} />, {
      auth_enrolment_peek: () => ({ email: "new@example.com", expires_at: "2030-01-01T00:00:00Z" }),
      auth_enrolment_complete: () => Promise.reject({ code: "invalid_or_expired_code", message: "Invalid or expired code." }),
    });
    await flush();
    expect(document.activeElement?.id).toBe("enrol-code"); // the screen's first field
    set("enrol-code", "   ");
    expect(button("Continue").disabled).toBe(true);
    set("enrol-code", "  ABC-123 ");
    submit("enrol-code");
    await flush();
    expect(callsOf(ipc, "auth_enrolment_peek")[0].args).toEqual({ code: "ABC-123" });
    expect(screen.getByText("Choose a password for new@example.com")).toBeTruthy();
    expect(screen.getByText(/^Code expires /)).toBeTruthy();
    set("new-password", "short");
    set("confirm-password", "short");
    expect(button("Set password & sign in").disabled).toBe(true);
    set("new-password", "longenough1");
    set("confirm-password", "longenough2");
    expect(screen.getByText("Passwords don't match")).toBeTruthy();
    set("confirm-password", "longenough1");
    submit("new-password");
    await flush();
    expect(callsOf(ipc, "auth_enrolment_complete")[0].args).toEqual({ code: "ABC-123", password: "longenough1" });
    expect(screen.getByRole("alert").textContent).toBe(PASSWORD_TEXT.codeInvalid);
    expect((document.getElementById("enrol-code") as HTMLInputElement).value).toBe("  ABC-123 ");
  });

  it.each([
    [{ code: "password_policy", message: "Password does not meet policy: too common" }, "Password does not meet policy: too common"],
    [{ code: "account_unavailable", message: "This account is unavailable." }, PASSWORD_TEXT.accountUnavailable],
    [{ code: "network_error", message: "" }, PASSWORD_TEXT.enrolmentFailed],
  ])("completion refused with %j shows %j", async (error, text) => {
    mount(<EnrolmentForm onBack={() => undefined} />, {
      auth_enrolment_peek: () => ({ email: "new@example.com", expires_at: "" }),
      auth_enrolment_complete: () => Promise.reject(error),
    });
    await flush();
    set("enrol-code", "c");
    submit("enrol-code");
    await flush();
    expect(screen.queryByText(/^Code expires/)).toBeNull();
    set("new-password", "longenough1");
    set("confirm-password", "longenough1");
    submit("new-password");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(text);
  });
});

describe("ForcedPasswordChange", () => {
  it("the hint uses 8 until the box names a minimum, then the box's", async () => {
    mount(<ForcedPasswordChange />, { auth_capabilities: () => Promise.reject("down") });
    await flush();
    expect(screen.getByText("At least 8 characters.")).toBeTruthy();
    expect(screen.getByText("You must set a new password for ann@example.com before continuing.")).toBeTruthy();
  });

  it("length rules are shown before anything is sent; refusals have their texts", async () => {
    const ipc = mount(<ForcedPasswordChange />, {
      auth_capabilities: () => ({ password: true, otp: false, totp: false, password_min_length: 10 }),
      auth_change_password: () => Promise.reject({ code: "invalid_credentials", message: "Invalid email or password." }),
    });
    await flush();
    expect(screen.getByText("At least 10 characters.")).toBeTruthy();
    set("current-password", "temp");
    set("new-password", "123456789");
    set("confirm-password", "123456789");
    submit("current-password");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("New password must be at least 10 characters.");
    expect(callsOf(ipc, "auth_change_password")).toHaveLength(0);
    set("new-password", "1234567890");
    set("confirm-password", "1234567890");
    submit("current-password");
    await flush();
    expect(callsOf(ipc, "auth_change_password")[0].args).toEqual({ currentPassword: "temp", newPassword: "1234567890" });
    expect(screen.getByRole("alert").textContent).toBe("Current password is incorrect.");
  });
});

describe("ChangePasswordCard", () => {
  it("without a readable date it says what the password is for; closing empties the form", async () => {
    mount(<ChangePasswordCard />, { account_get_me: () => ({ password_set_at: "not a date" }) });
    await flush();
    expect(screen.getByText("Used to sign in to this Dizad Ado")).toBeTruthy();
    fireEvent.click(button("Change"));
    set("sec-current", "old");
    set("sec-new", "x");
    fireEvent.click(screen.getAllByRole("button", { name: "Cancel" })[0]);
    fireEvent.click(button("Change"));
    expect((document.getElementById("sec-current") as HTMLInputElement).value).toBe("");
    expect((document.getElementById("sec-new") as HTMLInputElement).value).toBe("");
  });
});

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../../shell/command";
import { AuthProvider } from "../../session/auth-provider";
import { SignInPage, TEXT } from "../../session/sign-in-page";
import { listRememberedAccounts, rememberAccount } from "../../session/remembered";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";
import { vi } from "vitest";

const BOX = { name: "Home", host: "box.local", port: 443, scheme: "https", pinned: true, lan_host: null, public_host: null };
const USER = { id: "u1", email: "ann@example.com", name: "Ann" };
const SESSION = { kind: "session", user: USER, expires_in: 3600, must_set_password: false };
const MFA = { kind: "mfa_required", pre_auth_token: "pre-1", expires_in: 300 };
const KEY = "box.local:443";

const flush = async () => {
  for (let i = 0; i < 10; i++) await act(async () => undefined);
};
// In steps of at most a second: React runs the effects that arm the next timer between steps.
const advance = async (ms: number) => {
  for (let left = ms; left > 0; left -= 1000) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(Math.min(left, 1000));
    });
    await flush();
  }
};

function renderSignIn(handlers: Record<string, Handler> = {}) {
  const ipc = installFakeIpc({
    auth_ensure_fresh: () => null,
    auth_is_locked: () => false,
    box_current: () => BOX,
    auth_capabilities: () => ({ password: true, otp: false, totp: false, password_min_length: 8 }),
    auth_identify: () => ({ next: "password" }),
    ...handlers,
  });
  const client = createQueryClient();
  render(
    <QueryClientProvider client={client}>
      <AuthProvider>
        <SignInPage />
      </AuthProvider>
    </QueryClientProvider>,
  );
  return { ipc, client };
}

const emailInput = () => document.getElementById("email") as HTMLInputElement;
const typeEmail = (value: string) => fireEvent.change(emailInput(), { target: { value } });
const submitButton = () => document.querySelector('button[type="submit"]') as HTMLButtonElement;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("identification", () => {
  it("waits 350 ms after the last keystroke, and never asks about an address without a dot after the at sign", async () => {
    const { ipc } = renderSignIn();
    await flush();
    typeEmail("ann@example");
    await advance(1000);
    expect(callsOf(ipc, "auth_identify")).toHaveLength(0);
    typeEmail("ann@example.co");
    await advance(200);
    typeEmail("ann@example.com");
    await advance(349);
    expect(callsOf(ipc, "auth_identify")).toHaveLength(0);
    await advance(1);
    expect(callsOf(ipc, "auth_identify").map((c) => c.args)).toEqual([{ email: "ann@example.com" }]);
    expect(document.getElementById("password")).not.toBeNull();
    expect(submitButton().textContent).toBe("Sign in");
  });

  it("Continue before the wait is over identifies at once, once", async () => {
    let answer!: (v: unknown) => void;
    const { ipc } = renderSignIn({ auth_identify: () => new Promise((r) => (answer = r)) });
    await flush();
    typeEmail("ann@example.com");
    expect(submitButton().textContent).toBe("Continue");
    fireEvent.submit(submitButton().form!);
    await flush();
    expect(submitButton().textContent).toContain("Signing in…");
    expect(callsOf(ipc, "auth_identify")).toHaveLength(1);
    await act(async () => answer({ next: "password" }));
    await advance(1000);
    expect(callsOf(ipc, "auth_identify")).toHaveLength(1);
    expect(submitButton().textContent).toBe("Sign in");
  });

  it("a directory address: the label from the box, no password, no remember box, and forgotten on this box", async () => {
    rememberAccount(KEY, "ann@example.com", 1);
    rememberAccount(KEY, "bob@example.com", 2);
    renderSignIn({ auth_identify: () => ({ next: "provider", label: "Contoso ID" }) });
    await flush();
    typeEmail("ann@example.com");
    await advance(350);
    expect(submitButton().textContent).toBe("Continue with Contoso ID");
    expect(document.getElementById("password")).toBeNull();
    expect(document.getElementById("remember-account")).toBeNull();
    expect(listRememberedAccounts(KEY).map((a) => a.email)).toEqual(["bob@example.com"]);
  });
});

describe("password sign-in", () => {
  async function toPasswordStep(handlers: Record<string, Handler>) {
    const r = renderSignIn(handlers);
    await flush();
    typeEmail("Ann@Example.com");
    await advance(350);
    fireEvent.change(document.getElementById("password")!, { target: { value: "pw" } });
    return r;
  }

  it("rate_limited counts down from 60 and then reads Sign in again", async () => {
    await toPasswordStep({ auth_password_login: () => Promise.reject({ code: "rate_limited", message: "x" }) });
    fireEvent.submit(submitButton().form!);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(TEXT.tooManySignIn);
    expect(submitButton().textContent).toBe("Try again in 60s");
    expect(submitButton().disabled).toBe(true);
    await advance(59_000);
    expect(submitButton().textContent).toBe("Try again in 1s");
    await advance(1000);
    expect(submitButton().textContent).toBe("Sign in");
    expect(submitButton().disabled).toBe(false);
  });

  it.each([
    [{ code: "invalid_credentials", message: "Invalid email or password." }, TEXT.incorrectPassword],
    [{ code: "network_error", message: "Failed to connect to authentication server" }, "Failed to connect to authentication server"],
    [{ code: "network_error", message: "" }, TEXT.signInUnfinished],
  ])("failure %j shows %j", async (error, text) => {
    await toPasswordStep({ auth_password_login: () => Promise.reject(error) });
    fireEvent.submit(submitButton().form!);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(text);
  });

  it("a session with the remember box on remembers the address in lower case", async () => {
    await toPasswordStep({ auth_password_login: () => SESSION, totp_enroll: () => Promise.reject("no") });
    fireEvent.click(document.getElementById("remember-account")!);
    fireEvent.submit(submitButton().form!);
    await flush();
    expect(listRememberedAccounts(KEY).map((a) => a.email)).toEqual(["ann@example.com"]);
  });

  it("two-factor after the password; a recovery code is sent alone; the remember flag carries over", async () => {
    const { ipc } = await toPasswordStep({
      auth_password_login: () => MFA,
      auth_totp_verify: () => ({ user: USER, expires_in: 3600, must_set_password: false }),
    });
    fireEvent.click(document.getElementById("remember-account")!);
    fireEvent.submit(submitButton().form!);
    await flush();
    expect(document.querySelector('[data-screen="two-factor"]')).not.toBeNull();
    fireEvent.click(screen.getByText("Use a recovery code instead"));
    fireEvent.change(document.getElementById("recovery-code")!, { target: { value: "abcd-efgh" } });
    fireEvent.submit(submitButton().form!);
    await flush();
    expect(callsOf(ipc, "auth_totp_verify")[0].args).toEqual({ preAuthToken: "pre-1", code: null, recoveryCode: "abcd-efgh" });
    expect(listRememberedAccounts(KEY).map((a) => a.email)).toEqual(["ann@example.com"]);
  });
});

describe("focus", () => {
  const focused = () => document.activeElement?.id;

  it("moves to the field each step asks for: password, two-factor code, recovery code, e-mail code", async () => {
    renderSignIn({ auth_password_login: () => MFA, auth_capabilities: () => ({ password: true, otp: true, totp: false }) });
    await flush();
    emailInput().focus();
    typeEmail("ann@example.com");
    fireEvent.submit(submitButton().form!); // Enter before the identification's wait is over
    await flush();
    expect(focused()).toBe("password");
    fireEvent.change(document.getElementById("password")!, { target: { value: "pw" } });
    fireEvent.submit(submitButton().form!);
    await flush();
    expect(focused()).toBe("totp-code");
    fireEvent.click(screen.getByText("Use a recovery code instead"));
    await flush();
    expect(focused()).toBe("recovery-code");
  });

  it("the e-mail field has the focus; identifying while the address is typed leaves it there; Enter then moves it", async () => {
    renderSignIn();
    await flush();
    expect(focused()).toBe("email");
    typeEmail("ann@example.com");
    await advance(350);
    expect(document.getElementById("password")).not.toBeNull();
    expect(focused()).toBe("email");
    // The form cannot submit with the password empty: Enter in the address moves on by itself.
    expect(submitButton().disabled).toBe(true);
    expect(fireEvent.keyDown(emailInput(), { key: "Enter" })).toBe(false);
    await flush();
    expect(focused()).toBe("password");
  });

  it("the e-mail code field takes the focus once the code is sent", async () => {
    renderSignIn({ auth_capabilities: () => ({ password: true, otp: true, totp: false }), auth_request_otp: () => null });
    await flush();
    fireEvent.click(screen.getByText("Sign in with a code instead"));
    typeEmail("ann@example.com");
    fireEvent.submit(submitButton().form!);
    await flush();
    expect(focused()).toBe("code");
  });
});

describe("directory sign-in", () => {
  it("polls once a second and gives up after 90 s", async () => {
    const { ipc } = renderSignIn({
      auth_identify: () => ({ next: "provider", label: "Contoso ID" }),
      auth_directory_start: () => ({ ticket: "t-1" }),
      auth_directory_poll: () => ({ pending: true }),
    });
    await flush();
    typeEmail("ann@example.com");
    await advance(350);
    fireEvent.submit(submitButton().form!);
    await flush();
    expect(submitButton().textContent).toContain("Waiting for Microsoft…");
    expect(emailInput().disabled).toBe(true);
    expect(screen.getByText("Finish sign-in in the Microsoft window.")).toBeTruthy();
    await advance(5000);
    expect(callsOf(ipc, "auth_directory_poll")).toHaveLength(5);
    expect(callsOf(ipc, "auth_directory_poll")[0].args).toEqual({ ticket: "t-1" });
    await advance(86_000);
    expect(screen.getByRole("alert").textContent).toBe(TEXT.signInUnfinished);
    expect(emailInput().disabled).toBe(false);
    const polls = callsOf(ipc, "auth_directory_poll").length;
    expect(polls).toBe(90);
    await advance(5000);
    expect(callsOf(ipc, "auth_directory_poll")).toHaveLength(polls);
  });

  it("a two-factor answer leads to the two-factor screen", async () => {
    let n = 0;
    renderSignIn({
      auth_identify: () => ({ next: "provider", label: "Contoso ID" }),
      auth_directory_start: () => ({ ticket: "t-1" }),
      auth_directory_poll: () => (++n < 3 ? { pending: true } : MFA),
    });
    await flush();
    typeEmail("ann@example.com");
    await advance(350);
    fireEvent.submit(submitButton().form!);
    await flush();
    await advance(3000);
    expect(document.querySelector('[data-screen="two-factor"]')).not.toBeNull();
  });
});

describe("e-mail code", () => {
  it("is offered only when the box sends codes; the code field keeps digits; resend counts down", async () => {
    const { ipc } = renderSignIn({
      auth_capabilities: () => ({ password: true, otp: true, totp: false }),
      auth_request_otp: () => null,
    });
    await flush();
    fireEvent.click(screen.getByText("Sign in with a code instead"));
    typeEmail(" ann@example.com ");
    fireEvent.submit(submitButton().form!);
    await flush();
    expect(callsOf(ipc, "auth_request_otp")[0].args).toEqual({ email: "ann@example.com" });
    const code = document.getElementById("code") as HTMLInputElement;
    fireEvent.change(code, { target: { value: "12ab" } });
    expect(code.value).toBe("12");
    fireEvent.paste(code, { clipboardData: { getData: () => "9 8 7 6 5 4" } });
    expect(code.value).toBe("987654");
    expect(screen.getByText("Resend in 30s")).toBeTruthy();
    await advance(30_000);
    expect(screen.getByText("Resend code")).toBeTruthy();
    fireEvent.click(screen.getByText("Resend code"));
    await flush();
    expect(callsOf(ipc, "auth_request_otp")).toHaveLength(2);
    fireEvent.click(screen.getByText("Use a different email"));
    expect(document.getElementById("email")).not.toBeNull();
    expect(screen.getByText("Send code")).toBeTruthy();
  });

  it("without e-mail codes there is no link", async () => {
    renderSignIn();
    await flush();
    expect(screen.queryByText("Sign in with a code instead")).toBeNull();
  });
});

describe("locked session and box change", () => {
  it("a locked session offers Touch ID and the form's button turns outline; a failure has its text", async () => {
    renderSignIn({ auth_is_locked: () => true, auth_biometric_unlock: () => Promise.reject({ code: "biometric_failed", message: "x" }) });
    await flush();
    const touch = screen.getByText("Sign in with Touch ID").closest("button")!;
    expect(submitButton().className).toContain("border-input");
    fireEvent.click(touch);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(TEXT.touchIdFailed);
  });

  it("no Touch ID while nothing is locked", async () => {
    renderSignIn();
    await flush();
    expect(screen.queryByText("Sign in with Touch ID")).toBeNull();
    expect(submitButton().className).toContain("bg-primary");
  });

  it("step 1 clears the box; when that fails the screen stays", async () => {
    const { client, ipc } = renderSignIn({ box_clear: () => Promise.reject({ code: "internal_error", message: "disk" }) });
    await flush();
    fireEvent.click(screen.getByLabelText("Go back to step 1"));
    await flush();
    expect(callsOf(ipc, "box_clear")).toHaveLength(1);
    expect(client.getQueryData(["box", "current"])).toEqual(BOX);
    expect(document.querySelector('[data-screen="password"]')).not.toBeNull();
  });

  it("choosing a remembered account fills the address, ticks remember and identifies it", async () => {
    rememberAccount(KEY, "bob@example.com", 1);
    const { ipc } = renderSignIn();
    await flush();
    fireEvent.click(screen.getByText("bob@example.com"));
    expect(emailInput().value).toBe("bob@example.com");
    await advance(350);
    expect(callsOf(ipc, "auth_identify")).toHaveLength(1);
    expect((document.getElementById("remember-account") as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByLabelText("Remove bob@example.com from remembered accounts"));
    expect(screen.queryByText("Recently signed in")).toBeNull();
  });
});

import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { TwoFactorSetup, twoFactorErrorText } from "../../console/two-factor-setup";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";

const ENROLMENT = { secret: "JBSWY3DPEHPK3PXP", otpauth_uri: "otpauth://totp/Orvik:ann?secret=JBSWY3DPEHPK3PXP" };

const flush = async () => {
  for (let i = 0; i < 5; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
};

function mount(handlers: Record<string, Handler>, onComplete = () => undefined) {
  const ipc = installFakeIpc(handlers);
  render(<TwoFactorSetup initialEnrollment={ENROLMENT} onComplete={onComplete} />);
  return ipc;
}

const codeField = () => document.getElementById("totp-code") as HTMLInputElement;
const verifyButton = () => screen.getByRole("button", { name: /Verify/ }) as HTMLButtonElement;

function paste(text: string) {
  const data = { getData: () => text };
  fireEvent.paste(codeField(), { clipboardData: data });
}

describe("TwoFactorSetup", () => {
  it("keeps digits only; a pasted code in two groups keeps all six digits", async () => {
    mount({});
    expect(document.activeElement).toBe(codeField()); // the screen's first field
    fireEvent.change(codeField(), { target: { value: "12a 3" } });
    expect(codeField().value).toBe("123");
    expect(verifyButton().disabled).toBe(true);
    fireEvent.change(codeField(), { target: { value: "" } });
    paste("123 456");
    expect(codeField().value).toBe("123456");
    expect(verifyButton().disabled).toBe(false);
    paste("789");
    expect(codeField().value).toBe("123456");
  });

  it("Enter sends a short code as typed; an empty field sends nothing", async () => {
    const ipc = mount({ totp_confirm: () => Promise.reject({ code: "bad_request", message: "Invalid code" }) });
    fireEvent.keyDown(codeField(), { key: "Enter" });
    await flush();
    expect(callsOf(ipc, "totp_confirm")).toHaveLength(0);
    fireEvent.change(codeField(), { target: { value: "123" } });
    fireEvent.keyDown(codeField(), { key: "Enter" });
    await flush();
    expect(callsOf(ipc, "totp_confirm").map((c) => c.args)).toEqual([{ code: "123" }]);
    expect(screen.getByRole("alert").textContent).toBe("Incorrect code. Please try again.");
    expect(codeField().value).toBe("123");
  });

  it("a failing code shows its text, a passing one the recovery codes; Done completes", async () => {
    let n = 0;
    const onComplete = vi.fn();
    const ipc = mount(
      {
        totp_confirm: () =>
          n++ === 0
            ? Promise.reject({ code: "upstream_error", message: "HTTP 500" })
            : { recovery_codes: ["aaaa-1111", "bbbb-2222"] },
      },
      onComplete,
    );
    fireEvent.change(codeField(), { target: { value: "000000" } });
    fireEvent.click(verifyButton());
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Could not check that code. Try again.");
    fireEvent.change(codeField(), { target: { value: "123456" } });
    fireEvent.click(verifyButton());
    await flush();
    expect(callsOf(ipc, "totp_confirm")).toHaveLength(2);
    expect(screen.getByTestId("recovery-codes").textContent).toBe("aaaa-1111bbbb-2222");
    expect(screen.queryByText("Could not check that code. Try again.")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(onComplete).toHaveBeenCalledOnce();
  });

  it("too many wrong codes: the way out is a new enrolment, whose code then passes", async () => {
    const NEW = { secret: "KRSXG5CTMVRXEZLU", otpauth_uri: "otpauth://totp/Orvik:ann?secret=KRSXG5CTMVRXEZLU" };
    const confirms: Handler[] = [
      () => Promise.reject({ code: "too_many_attempts", message: "HTTP 429" }),
      () => Promise.reject({ code: "no_pending_enrollment", message: "HTTP 400" }),
      () => ({ recovery_codes: ["aaaa-1111"] }),
    ];
    const ipc = mount({
      totp_confirm: (args, m) => confirms[callsOf(ipc, "totp_confirm").length - 1](args, m),
      totp_enroll: () => NEW,
    });
    fireEvent.change(codeField(), { target: { value: "000000" } });
    fireEvent.click(verifyButton());
    await flush();
    const alert = () => screen.getByRole("alert");
    expect(alert().textContent).toBe("Too many incorrect codes. Start the set-up again to get a new secret.Start again");
    // The right code now finds no enrolment: the screen says so and keeps the way out.
    fireEvent.change(codeField(), { target: { value: "123456" } });
    fireEvent.click(verifyButton());
    await flush();
    expect(alert().textContent).toBe("No pending enrollment. Please start again.Start again");
    fireEvent.click(screen.getByRole("button", { name: "Start again" }));
    await flush();
    expect(callsOf(ipc, "totp_enroll")).toHaveLength(1);
    expect((document.getElementById("totp-secret") as HTMLInputElement).value).toBe(NEW.secret);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(codeField().value).toBe("");
    fireEvent.change(codeField(), { target: { value: "654321" } });
    fireEvent.click(verifyButton());
    await flush();
    expect(screen.getByTestId("recovery-codes").textContent).toBe("aaaa-1111");
  });

  it.each([
    [{ code: "invalid_code", message: "HTTP 400" }, "Incorrect code. Please try again."],
    [{ code: "bad_request", message: "HTTP 400" }, "Incorrect code. Please try again."],
    [{ code: "no_pending_enrollment", message: "HTTP 400" }, "No pending enrollment. Please start again."],
    [{ code: "rate_limited", message: "HTTP 429" }, "Too many incorrect codes. Start the set-up again to get a new secret."],
    [{ code: "totp_already_enabled", message: "HTTP 409" }, "Two-factor authentication is already enabled."],
    [{ code: "unauthorized", message: "HTTP 401" }, "Your session has ended. Please sign in again."],
    [{ code: "forbidden", message: "HTTP 403" }, "fallback"],
    [{ code: "upstream_error", message: "HTTP 500" }, "fallback"],
    [{ code: "network_error", message: "Request failed: Couldn't connect to server" }, "fallback"],
    [new Error("boom"), "fallback"],
  ])("twoFactorErrorText(%j)", (error, text) => expect(twoFactorErrorText(error, "fallback")).toBe(text));
});

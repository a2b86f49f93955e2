import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../../shell/command";
import { BoxConnectScreen } from "../../box/connect-screen";
import { BoxSettingsPage, HTTPS_ONLY } from "../../box/settings-page";
import type { BoxSummary } from "../../box/api";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";

const CERT = { sha256_hex: "ab01".repeat(16), subject: "box.local", not_after: "Jan  5 09:03:07 2027 +00:00" };
const summary = (over: Partial<BoxSummary> = {}): BoxSummary => ({
  name: null,
  host: "h",
  port: 8443,
  scheme: "https",
  pinned: true,
  lan_host: null,
  public_host: null,
  ...over,
});
const found = (i: number) => ({ name: `Box ${i}`, host: `b${i}.local`, port: 443, public_host: null });

// Lets the mount timer and the command replies run.
const flush = async () => {
  for (let i = 0; i < 10; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
};

function renderConnect(handlers: Record<string, Handler>) {
  const ipc = installFakeIpc({ box_recents: () => [], box_probe_recents: () => [], mdns_browse: () => [], ...handlers });
  const onConnected = vi.fn();
  render(
    <QueryClientProvider client={createQueryClient()}>
      <BoxConnectScreen onConnected={onConnected} />
    </QueryClientProvider>,
  );
  return { ipc, onConnected };
}

const openManual = async (text: string) => {
  fireEvent.click(screen.getByText("Enter address manually"));
  expect(document.activeElement?.id).toBe("box-address"); // the field opened takes the focus
  fireEvent.change(document.getElementById("box-address")!, { target: { value: text } });
  fireEvent.submit(document.getElementById("box-address")!.closest("form")!);
  await flush();
};

describe("BoxConnectScreen", () => {
  it("one box found is selected; Connect fetches its certificate from the public host; Trust enrols it there", async () => {
    const box = { name: null, host: "h", port: 8443, public_host: "box.example.com" };
    const { ipc, onConnected } = renderConnect({
      mdns_browse: () => [box],
      box_fetch_cert: () => CERT,
      box_enrol: () => summary({ host: "box.example.com" }),
    });
    await flush();
    expect(callsOf(ipc, "mdns_browse")[0].args).toEqual({ timeoutMs: 1500 });
    expect(screen.getByText("Dizad Ado")).toBeTruthy();
    expect(screen.getByText("h:8443 · box.example.com")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await flush();
    expect(callsOf(ipc, "box_fetch_cert")[0].args).toEqual({ host: "box.example.com", port: 8443 });
    expect(screen.getByText("Trust this Dizad Ado?")).toBeTruthy();
    expect(screen.getByTestId("fingerprint").textContent).toMatch(/^AB:01:AB:01:/);
    fireEvent.click(screen.getByText("Trust & connect"));
    await flush();
    expect(callsOf(ipc, "box_enrol")[0].args).toEqual({
      host: "box.example.com",
      port: 8443,
      expectedSha256: CERT.sha256_hex,
      publicHost: "box.example.com",
      name: null,
    });
    expect(onConnected).toHaveBeenCalledWith(summary({ host: "box.example.com" }));
  });

  it("five results: three rows and a toggle with the count 2", async () => {
    renderConnect({ mdns_browse: () => [1, 2, 3, 4, 5].map(found) });
    await flush();
    expect(screen.queryByText("Box 4")).toBeNull();
    fireEvent.click(screen.getByText("More networks (2)"));
    expect(screen.getByText("Box 5")).toBeTruthy();
    expect(screen.getByText("Show fewer")).toBeTruthy();
  });

  it("http:// typed goes straight to a plain box at port 3000, without a trust view", async () => {
    const { ipc, onConnected } = renderConnect({ box_manual_add: () => summary({ host: "10.0.0.5", port: 3000, scheme: "http", pinned: false }) });
    await flush();
    await openManual("http://10.0.0.5");
    expect(callsOf(ipc, "box_manual_add")[0].args).toEqual({ host: "10.0.0.5", port: 3000, publicHost: null, name: null, scheme: "http" });
    expect(callsOf(ipc, "box_fetch_cert")).toHaveLength(0);
    expect(onConnected).toHaveBeenCalledTimes(1);
  });

  it("an address without a scheme goes to the trust step at port 3000", async () => {
    const { ipc } = renderConnect({ box_fetch_cert: () => CERT });
    await flush();
    await openManual("box.local");
    expect(callsOf(ipc, "box_fetch_cert")[0].args).toEqual({ host: "box.local", port: 3000 });
  });

  it("a changed certificate: the native message stays under the trust view", async () => {
    const mismatch = "Certificate fingerprint mismatch. The provided hash does not match the server's certificate.";
    renderConnect({
      box_fetch_cert: () => CERT,
      box_enrol: () => Promise.reject({ code: "bad_request", message: mismatch }),
    });
    await flush();
    await openManual("h:8443");
    fireEvent.click(screen.getByText("Trust & connect"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(mismatch);
    expect(screen.getByText("Trust this Dizad Ado?")).toBeTruthy();
  });

  it("recents: an unreachable box is disabled; a failed reconnect marks it; remove stops at the button", async () => {
    const recents = [summary({ name: "Desk", host: "desk.local", port: 443 }), summary({ name: "Attic", host: "attic", port: 3000 })];
    const { ipc } = renderConnect({
      box_recents: () => recents,
      box_probe_recents: () => [{ host: "attic", port: 3000, reachable: false }],
      box_reconnect: () => Promise.reject({ code: "network_error", message: "" }),
      box_forget_recent: () => [recents[1]],
    });
    await waitFor(() => expect(screen.getByText("Cannot reach this Dizad Ado")).toBeTruthy());
    expect((screen.getByText("Attic").closest("button") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText("Desk"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Could not reconnect to that box.");
    expect(screen.getAllByText("Cannot reach this Dizad Ado")).toHaveLength(2);
    fireEvent.click(screen.getByLabelText("Remove Desk from recents"));
    await flush();
    expect(callsOf(ipc, "box_reconnect")).toHaveLength(1);
    expect(screen.queryByText("Desk")).toBeNull();
  });

  it("a recent box without a name of its own is removed by its host", async () => {
    renderConnect({
      box_recents: () => [summary({ name: "", host: "desk.local", port: 443 }), summary({ name: "  ", host: "10.0.0.9", port: 3000 })],
      box_probe_recents: () => [],
    });
    await waitFor(() => expect(screen.getByLabelText("Remove desk.local from recents")).toBeTruthy());
    expect(screen.getByLabelText("Remove 10.0.0.9 from recents")).toBeTruthy();
    // Each row says its address with the scheme.
    expect(screen.getByText("https://desk.local")).toBeTruthy();
    expect(screen.getByText("https://10.0.0.9:3000")).toBeTruthy();
  });

  it("a failed scan shows its message, or the fallback", async () => {
    renderConnect({ mdns_browse: () => Promise.reject({ code: "network_error", message: "" }) });
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Could not scan for boxes on this network.");
  });
});

function renderSettings(handlers: Record<string, Handler>) {
  const ipc = installFakeIpc({
    box_current: () => summary({ host: "box.local", port: 443, lan_host: "box.local", public_host: "box.example.com" }),
    box_recents: () => [],
    mdns_browse: () => [],
    ...handlers,
  });
  const onBoxChange = vi.fn();
  render(
    <QueryClientProvider client={createQueryClient()}>
      <BoxSettingsPage onBoxChange={onBoxChange} />
    </QueryClientProvider>,
  );
  return { ipc, onBoxChange };
}

const typeAddress = async (text: string) => {
  fireEvent.change(document.getElementById("box-address")!, { target: { value: text } });
  fireEvent.submit(document.getElementById("box-address")!.closest("form")!);
  await flush();
};

describe("BoxSettingsPage", () => {
  it("shows the current box with its network and trust badges", async () => {
    renderSettings({});
    await flush();
    const status = screen.getByTestId("box-status");
    expect(status.textContent).toContain("box.local");
    expect(status.textContent).toContain("LAN · Public");
    expect(status.textContent).toContain("Trusted");
  });

  it.each([
    ["box.local", [{ host: "box.local", port: 3000, publicHost: null, name: null, scheme: null }], { host: "box.local", port: 443 }],
    ["box.local:8080", [{ host: "box.local", port: 8080, publicHost: null, name: null, scheme: null }], { host: "box.local", port: 8080 }],
    ["https://box.local", [], { host: "box.local", port: 443 }],
    ["box.local:443", [], { host: "box.local", port: 443 }],
  ])("%j: unpinned add %j, then the certificate from %j", async (text, adds, cert) => {
    const { ipc } = renderSettings({
      box_manual_add: () => Promise.reject({ code: "network_error", message: "no" }),
      box_fetch_cert: () => CERT,
    });
    await flush();
    await typeAddress(text);
    expect(callsOf(ipc, "box_manual_add").map((c) => c.args)).toEqual(adds);
    expect(callsOf(ipc, "box_fetch_cert").map((c) => c.args)).toEqual([cert]);
    expect(screen.getByText("Confirm this certificate before switching boxes")).toBeTruthy();
  });

  it.each(["http://box.local:3000", " HTTP://box.local"])("%j is refused at once: the page connects only HTTPS boxes", async (text) => {
    const { ipc } = renderSettings({});
    await flush();
    await typeAddress(text);
    expect(screen.getByRole("alert").textContent).toBe(HTTPS_ONLY);
    expect(callsOf(ipc, "box_manual_add")).toHaveLength(0);
    expect(callsOf(ipc, "box_fetch_cert")).toHaveLength(0);
  });

  it("a box whose certificate changed reads so, not Connected and Trusted; its new certificate is offered to trust", async () => {
    const { ipc } = renderSettings({
      box_meta_version: () => Promise.reject({ code: "network_error", message: "pinned cert mismatch (box.local:443)" }),
      box_fetch_cert: () => CERT,
    });
    await waitFor(() => expect(screen.getByTestId("box-status").textContent).toContain("Certificate changed"));
    const status = screen.getByTestId("box-status").textContent;
    expect(status).not.toContain("Connected");
    expect(status).not.toContain("Trusted");
    await flush();
    fireEvent.click(screen.getByText("Check certificate"));
    await flush();
    expect(callsOf(ipc, "box_fetch_cert").map((c) => c.args)).toEqual([{ host: "box.local", port: 443 }]);
    expect(screen.getByText("Confirm this certificate before switching boxes")).toBeTruthy();
  });

  it("a selected result on 8443 is added unpinned first; the switch is told and noticed", async () => {
    const switched = summary({ host: "b.local", port: 8443, pinned: false });
    const { ipc, onBoxChange } = renderSettings({
      mdns_browse: () => [{ name: "B", host: "b.local", port: 8443, public_host: "pub.example.com" }],
      box_manual_add: () => switched,
    });
    await flush();
    expect(callsOf(ipc, "mdns_browse")[0].args).toEqual({ timeoutMs: 3000 });
    fireEvent.click(screen.getByText("Connect selected"));
    await flush();
    expect(callsOf(ipc, "box_manual_add")[0].args).toEqual({ host: "b.local", port: 8443, publicHost: "pub.example.com", name: "B", scheme: null });
    expect(onBoxChange).toHaveBeenCalledWith(switched);
    expect(screen.getByRole("status").textContent).toBe("Connected to b.local:8443");
  });

  it("unpair is disabled while a scan runs, then clears the box and tells the page", async () => {
    let endScan!: (v: unknown) => void;
    const { onBoxChange } = renderSettings({
      mdns_browse: () => new Promise((r) => (endScan = r)),
      box_clear: () => null,
    });
    await flush();
    const unpair = screen.getByText("Unpair").closest("button") as HTMLButtonElement;
    expect(unpair.disabled).toBe(true);
    await act(async () => endScan([]));
    await flush();
    expect(unpair.disabled).toBe(false);
    fireEvent.click(unpair);
    await flush();
    expect(onBoxChange).toHaveBeenCalledWith(null);
    expect(screen.getByText("No Dizad Ado connected")).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("Dizad Ado unpaired");
  });

  it("a failing unpair is worded through the friendly texts", async () => {
    renderSettings({ box_clear: () => Promise.reject({ code: "internal_error", message: "Internal Server Error" }) });
    await flush();
    fireEvent.click(screen.getByText("Unpair"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Could not unpair this Dizad Ado."));
  });
});

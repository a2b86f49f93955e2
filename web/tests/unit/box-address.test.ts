import { describe, expect, it } from "vitest";
import {
  boxDisplayName,
  boxHostLabel,
  boxHostPortKey,
  boxNetworkLabel,
  boxOrigin,
  boxUrl,
  formatCertificateExpiry,
  formatFingerprint,
  parseBoxAddress,
  recentBoxSubtitle,
} from "../../box/address";

describe("parseBoxAddress", () => {
  it.each([
    ["https://box.local", { host: "box.local", port: 443, preferHttps: true }],
    ["HTTPS://Box.Local:8443", { host: "Box.Local", port: 8443, preferHttps: true }],
    ["HTTP://10.0.0.5:8443/ui", { host: "10.0.0.5", port: 8443, preferHttps: false }],
    ["http://10.0.0.5", { host: "10.0.0.5", port: 3000, preferHttps: false }],
    ["  box.local  ", { host: "box.local", port: 3000, preferHttps: false }],
    [":443", { host: ":443", port: 3000, preferHttps: false }],
    ["box.local:99999", { host: "box.local", port: 99999, preferHttps: false }],
    ["box.local:", { host: "box.local:", port: 3000, preferHttps: false }],
    ["box.local:80a", { host: "box.local:80a", port: 3000, preferHttps: false }],
    ["box.local/path?q=1:5", { host: "box.local", port: 3000, preferHttps: false }],
    ["[::1]:3000", { host: "[::1]", port: 3000, preferHttps: false }],
    ["https://", { host: "", port: 443, preferHttps: true }],
    ["", { host: "", port: 3000, preferHttps: false }],
  ])("%j", (text, expected) => {
    expect(parseBoxAddress(text)).toEqual(expected);
  });
});

describe("formatFingerprint", () => {
  it.each([
    ["ab01", "AB:01"],
    ["ab01c", "AB:01"],
    ["a", ""],
    ["", ""],
    ["00ff".repeat(16), Array(16).fill("00:FF").join(":")],
  ])("%j -> %j", (hex, text) => {
    expect(formatFingerprint(hex)).toBe(text);
  });
});

describe("formatCertificateExpiry", () => {
  it.each([
    ["Jan  5 09:03:07 2027 +00:00", "January 5, 2027"],
    ["Dec 31 23:59:59 2026 +00:00", "December 31, 2026"],
    ["Invalid date: the expiry time cannot be read", "Invalid date: the expiry time cannot be read"],
    ["Foo  5 09:03:07 2027 +00:00", "Foo  5 09:03:07 2027 +00:00"],
  ])("%j reads %j", (notAfter, shown) => {
    // In UTC, so the day is the one written; elsewhere it is the local day of that instant.
    const zone = process.env.TZ;
    process.env.TZ = "UTC";
    try {
      expect(formatCertificateExpiry(notAfter, "en-US")).toBe(shown);
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  });
});

describe("box labels", () => {
  const box = (over: object = {}) => ({
    host: "box.local",
    port: 443,
    scheme: "https",
    name: null as string | null,
    lan_host: null as string | null,
    public_host: null as string | null,
    ...over,
  });

  it.each([
    [443, "box.local"],
    [80, "box.local"],
    [3000, "box.local:3000"],
    [8443, "box.local:8443"],
  ])("host label at port %i is %j", (port, label) => {
    expect(boxHostLabel(box({ port }))).toBe(label);
  });

  it("origin and URL", () => {
    expect(boxOrigin(box())).toBe("https://box.local");
    expect(boxOrigin(box({ scheme: "http", port: 3000 }))).toBe("http://box.local:3000");
    expect(boxUrl(box())).toBe("https://box.local");
    expect(boxUrl(box(), "v1/models")).toBe("https://box.local/v1/models");
    expect(boxUrl(box(), "/v1/models")).toBe("https://box.local/v1/models");
    expect(boxHostPortKey(box())).toBe("box.local:443");
  });

  it.each([
    ["lan.local", "pub.example.com", "LAN · Public"],
    ["lan.local", null, "LAN"],
    [null, "pub.example.com", "Public"],
    ["", "", null],
    [null, null, null],
  ])("network label of lan %j and public %j", (lan_host, public_host, label) => {
    expect(boxNetworkLabel(box({ lan_host, public_host }))).toBe(label);
  });

  it.each([
    ["  Desk  ", "Desk"],
    ["  DIZAD ADO ", "box.local"],
    ["Dizad Ado", "box.local"],
    ["   ", "box.local"],
    [null, "box.local"],
  ])("display name of %j is %j", (name, display) => {
    expect(boxDisplayName(box({ name }))).toBe(display);
  });

  it("a recent box's subtitle has the scheme: plain and secure boxes on one host read apart", () => {
    expect(recentBoxSubtitle(box({ name: null }))).toBe("https://box.local");
    expect(recentBoxSubtitle(box({ name: null, scheme: "http", port: 80 }))).toBe("http://box.local");
    expect(recentBoxSubtitle(box({ name: "Desk", scheme: "http", port: 3000 }))).toBe("http://box.local:3000");
  });

  it("the default name at another port shows host and port", () => {
    expect(boxDisplayName(box({ name: "dizad ado", port: 8443 }))).toBe("box.local:8443");
  });
});

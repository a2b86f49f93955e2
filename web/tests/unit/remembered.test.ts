import { describe, expect, it } from "vitest";
import {
  forgetRememberedAccount,
  listRememberedAccounts,
  REMEMBERED_ACCOUNTS_KEY,
  rememberAccount,
  rememberedAccountKey,
} from "../../session/remembered";

const stored = () => JSON.parse(localStorage.getItem(REMEMBERED_ACCOUNTS_KEY) ?? "null");
const emails = (key: string) => listRememberedAccounts(key).map((a) => a.email);

describe("remembered accounts", () => {
  it("box keys: host trimmed and lower-cased, then the port", () => {
    expect(rememberedAccountKey(" Box.Local ", 443)).toBe("box.local:443");
    expect(rememberedAccountKey("box.local", 8443)).toBe("box.local:8443");
  });

  it("six sign-ins keep the five newest; a repeat moves to the top; addresses are lower-cased", () => {
    const key = "box.local:443";
    for (let i = 1; i <= 6; i++) rememberAccount(key, `user${i}@example.com`, 1000 + i);
    expect(emails(key)).toEqual([6, 5, 4, 3, 2].map((i) => `user${i}@example.com`));
    const list = rememberAccount(key, "  USER3@Example.com ", 2000);
    expect(list.map((a) => a.email)).toEqual(["user3@example.com", "user6@example.com", "user5@example.com", "user4@example.com", "user2@example.com"]);
    expect(list[0].lastUsedAt).toBe(2000);
    expect(stored()[key]).toHaveLength(5);
  });

  it("boxes at other ports are apart; the same host in another case is one box", () => {
    rememberAccount(rememberedAccountKey("Box.Local", 443), "a@b.co", 1);
    rememberAccount(rememberedAccountKey("box.local", 8443), "c@d.co", 2);
    expect(emails(rememberedAccountKey("BOX.LOCAL", 443))).toEqual(["a@b.co"]);
    expect(emails("box.local:8443")).toEqual(["c@d.co"]);
  });

  it.each([
    ["an array", "[1,2]"],
    ["null", "null"],
    ["a scalar", "42"],
    ["text that is not JSON", "{oops"],
  ])("a stored value that is %s reads as none and is replaced on the next remember", (_what, text) => {
    localStorage.setItem(REMEMBERED_ACCOUNTS_KEY, text);
    expect(listRememberedAccounts("box.local:443")).toEqual([]);
    rememberAccount("box.local:443", "a@b.co", 5);
    expect(stored()).toEqual({ "box.local:443": [{ email: "a@b.co", lastUsedAt: 5 }] });
  });

  it("stores nothing without a box key or for an address that is not one", () => {
    expect(rememberAccount("", "a@b.co")).toEqual([]);
    expect(rememberAccount("box.local:443", "a@b")).toEqual([]);
    expect(rememberAccount("box.local:443", "a b@c.de")).toEqual([]);
    expect(localStorage.getItem(REMEMBERED_ACCOUNTS_KEY)).toBeNull();
  });

  it("forgetting the last address of a box removes the box", () => {
    rememberAccount("box.local:443", "a@b.co", 1);
    rememberAccount("other:443", "c@d.co", 1);
    expect(forgetRememberedAccount("box.local:443", " A@B.CO ")).toEqual([]);
    expect(Object.keys(stored())).toEqual(["other:443"]);
  });

  it("reads are sorted newest first whatever the stored order", () => {
    localStorage.setItem(
      REMEMBERED_ACCOUNTS_KEY,
      JSON.stringify({ "b:1": [{ email: "old@x.io", lastUsedAt: 1 }, { email: "new@x.io", lastUsedAt: 9 }] }),
    );
    expect(emails("b:1")).toEqual(["new@x.io", "old@x.io"]);
  });
});

import { describe, expect, it, vi } from "vitest";
import {
  citationCardPosition,
  citationLabel,
  citationUrl,
  collectSources,
  hostLabel,
  linkCitations,
  markdownUrlTransform,
  siteName,
  truncateLabel,
} from "../../chat/citations";

const cite = (url: string) => `orvik-cite:${encodeURIComponent(url)}`;

describe("site names and labels", () => {
  it.each([
    ["https://en.example.org/wiki/X", "example"],
    ["https://www.example.co.uk/a", "example"],
    ["https://news.example.co.uk/a", "news"],
    ["https://shop.example.com.au/", "shop"],
    ["https://example.com.au/", "example"],
    ["https://www.example.ne.jp/", "example"],
    ["http://192.168.1.10/status", "192.168.1.10"],
    ["http://192.168.1.10:8080/status", "192.168.1.10:8080"],
    ["https://localhost/", "localhost"],
    ["file:///notes.txt", ""],
    ["https://example.museum/", "example"],
    ["not a url", ""],
    ["", ""],
  ])("siteName(%s) = %j", (url, name) => {
    expect(siteName(url)).toBe(name);
  });

  it.each([
    ["https://www.example.com:8443/x", "example.com:8443"],
    ["https://docs.example.com/", "docs.example.com"],
    ["no address", "no address"],
  ])("hostLabel(%s) = %j", (url, host) => {
    expect(hostLabel(url)).toBe(host);
  });

  it.each([
    // a site name longer than 22 characters is cut, trailing space removed
    [{ url: "https://abcdefghijklmnopqrstuvwxyz.com/" }, "abcdefghijklmnopqrstuv…"],
    [{ url: "https://www.example.org/", title: "Anything" }, "example"],
    // no site name: the title's head
    [{ url: "file:///notes.txt", title: "Release notes – Example Blog" }, "Release notes"],
    [{ url: "file:///notes.txt", title: "Docs | Site" }, "Docs"],
    [{ url: "file:///notes.txt", title: "  [Draft]   notes · Site  " }, "Draft notes"],
    [{ url: "file:///notes.txt", title: "high-level overview" }, "high-level overview"],
    [{ url: "file:///notes.txt", title: "A".repeat(40) }, `${"A".repeat(28)}…`],
    // neither: the host
    [{ url: "https://localhost:8080/", title: "" }, "localhost:8080"],
    [{ url: "file:///notes.txt", title: " " }, ""],
    [{ url: "not a url [x]" }, "not a url x"],
  ])("citationLabel(%j) = %j", (source, label) => {
    expect(citationLabel(source)).toBe(label);
  });

  it("truncateLabel cuts after trailing space and keeps short text", () => {
    expect(truncateLabel("abc def", 4)).toBe("abc…");
    expect(truncateLabel("abc", 3)).toBe("abc");
  });
});

describe("collectSources", () => {
  it("keeps first-seen order, each address once, across tool calls", () => {
    const a = { url: "https://a.example/", title: "A" };
    const b = { url: "https://b.example/", title: "B" };
    const tools = [{ sources: [a, b] }, {}, { sources: null }, { sources: [{ ...a, title: "again" }, { url: "https://c.example/", title: "" }] }];
    expect(collectSources(tools).map((s) => s.title)).toEqual(["A", "B", ""]);
    expect(collectSources(undefined)).toEqual([]);
  });
});

describe("linkCitations", () => {
  const one = { url: "https://en.example.org/a b", title: "One" };
  const two = { url: "https://www.other.co.uk/", title: "Two" };
  const link1 = `[example](${cite(one.url)})`;
  const link2 = `[other](${cite(two.url)})`;

  it.each([
    ["plain markers", "See [1] and [2].", [one, two], `See ${link1} and ${link2}.`],
    ["inline code stays", "Use `a[1]` here [1]", [one], `Use \`a[1]\` here ${link1}`],
    ["backtick fence stays", "```\nx[1]\n```\n[1]", [one], `\`\`\`\nx[1]\n\`\`\`\n${link1}`],
    ["tilde fence stays", "~~~\nx[2]\n~~~ [2]", [one, two], `~~~\nx[2]\n~~~ ${link2}`],
    ["links and references stay", "[1](x) and [1][x]", [one], "[1](x) and [1][x]"],
    ["unknown numbers stay", "[7] [1]", [one], `[7] ${link1}`],
    ["four digits stay", "[1000]", [{ ...one, index: 1000 }], "[1000]"],
    ["index wins over position", "[5] [1]", [{ ...one, index: 5 }], `${link1} [1]`],
    ["first of a shared index", "[1]", [{ ...two, index: 1 }, { ...one, index: 1 }], link2],
    ["third without index is [3]", "[3]", [{ ...one, index: 9 }, { ...one, url: "https://x.example/", index: 8 }, two], link2],
    ["no sources", "[1]", [], "[1]"],
    ["empty text", "", [one], ""],
  ])("%s", (_what, text, sources, out) => {
    expect(linkCitations(text, sources)).toBe(out);
  });

  it("encodes the address as a URI component", () => {
    expect(linkCitations("[1]", [{ url: "https://x.example/ä?q=a&b=(c)", title: "" }])).toBe(
      "[x](orvik-cite:https%3A%2F%2Fx.example%2F%C3%A4%3Fq%3Da%26b%3D(c))",
    );
  });
});

describe("citation links", () => {
  it.each([
    [cite("https://a.example/x?y=1"), "https://a.example/x?y=1"],
    ["orvik-cite:%E0%A4%A", null],
    ["https://a.example/", null],
    [undefined, null],
    [cite("javascript:alert(1)"), "javascript:alert(1)"],
  ])("citationUrl(%j) = %j", (href, url) => {
    expect(citationUrl(href)).toBe(url);
  });

  it.each([
    [cite("https://a.example/"), cite("https://a.example/")],
    ["https://a.example/", "https://a.example/"],
    ["mailto:a@example.com", "mailto:a@example.com"],
    ["/relative#x", "/relative#x"],
    ["javascript:alert(1)", ""],
    ["data:text/html,<b>", ""],
    ["vbscript:x", ""],
  ])("markdownUrlTransform(%j) = %j", (href, out) => {
    expect(markdownUrlTransform(href)).toBe(out);
  });
});

describe("citationCardPosition", () => {
  it.each([
    // rect, window width -> position
    [{ top: 100, bottom: 120, left: 300, width: 40 }, 1200, { top: 128, left: 176, above: false }],
    [{ top: 400, bottom: 420, left: 300, width: 40 }, 1200, { top: 392, left: 176, above: true }],
    [{ top: 161, bottom: 181, left: 300, width: 40 }, 1200, { top: 153, left: 176, above: true }],
    [{ top: 160, bottom: 180, left: 300, width: 40 }, 1200, { top: 188, left: 176, above: false }],
    [{ top: 100, bottom: 120, left: 560, width: 30 }, 600, { top: 128, left: 304, above: false }],
    [{ top: 100, bottom: 120, left: 2, width: 30 }, 600, { top: 128, left: 8, above: false }],
    [{ top: 100, bottom: 120, left: 100, width: 30 }, 200, { top: 128, left: 8, above: false }],
  ])("%j in a window %i wide", (rect, width, out) => {
    vi.spyOn(window, "innerWidth", "get").mockReturnValue(width);
    expect(citationCardPosition(rect)).toEqual(out);
  });
});

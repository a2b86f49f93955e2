import { describe, expect, it } from "vitest";
import {
  anthropicSample,
  buildPlaygroundBody,
  curlSample,
  fetchSample,
  openAiSample,
  parseCompletion,
  playgroundEndpoint,
  playgroundErrorText,
  pythonLiteral,
  splitSystemPrompt,
  stripApiVersionPath,
} from "../../console/playground";

const EP = "https://box.local/v1/chat/completions";
type Args = Parameters<typeof buildPlaygroundBody>;
const body = (over: { [i: number]: Args[number] } = {}) => {
  const args: Args = ["m1", "", "Hi", "0.7", "1024", false, true];
  Object.assign(args, over);
  return buildPlaygroundBody(...args);
};

describe("buildPlaygroundBody", () => {
  it.each([
    ["blank system prompt is left out", { 1: "   " }, { messages: [{ role: "user", content: "Hi" }] }],
    ["system prompt untrimmed", { 1: " be brief " }, { messages: [{ role: "system", content: " be brief " }, { role: "user", content: "Hi" }] }],
    ["empty number fields drop their keys", { 3: "", 4: "" }, { temperature: undefined, max_tokens: undefined }],
    ["streaming off has no stream key", { 6: false }, { stream: undefined }],
    ["numbers converted", { 3: "0.2", 4: "64" }, { temperature: 0.2, max_tokens: 64 }],
  ])("%s", (_name, over, expected) => {
    const b = body(over as never) as unknown as Record<string, unknown>;
    for (const [k, v] of Object.entries(expected)) {
      if (v === undefined) expect(k in b).toBe(false);
      else expect(b[k]).toEqual(v);
    }
  });

  it("keeps the key order of the request", () => {
    expect(Object.keys(body({ 5: true }))).toEqual(["model", "messages", "temperature", "max_tokens", "chat_template_kwargs", "stream"]);
  });
});

describe("endpoint", () => {
  it.each([
    [{ scheme: "https", host: "box.local", port: 443 }, EP],
    [{ scheme: "http", host: "10.0.0.2", port: 3000 }, "http://10.0.0.2:3000/v1/chat/completions"],
    [null, "https://YOUR_BOX/v1/chat/completions"],
    [{ scheme: "https", host: "box.local", port: "443" }, "https://YOUR_BOX/v1/chat/completions"],
  ])("%j", (box, expected) => {
    expect(playgroundEndpoint(box as never)).toBe(expected);
  });

  it.each([
    ["https://YOUR_BOX/v1/chat/completions", "https://YOUR_BOX"],
    ["http://h:3000/v1/chat/completions/", "http://h:3000"],
    ["http://h/v1/", "http://h"],
  ])("root of %s", (url, root) => expect(stripApiVersionPath(url)).toBe(root));
});

describe("samples", () => {
  it("cURL: four lines, the body single-quoted with a quote inside escaped for the shell", () => {
    const text = curlSample(body({ 2: "it's" }), EP);
    const lines = text.split("\n");
    expect(lines.slice(0, 3)).toEqual([
      `curl ${EP} \\`,
      `  -H "Authorization: Bearer $ORVIK_API_KEY" \\`,
      `  -H "Content-Type: application/json" \\`,
    ]);
    expect(lines[3].startsWith("  -d '{")).toBe(true);
    expect(text).toContain(`"content": "it'\\''s"`);
    expect(text.endsWith("}'")).toBe(true);
    // what the shell reads back is the JSON body
    const quoted = text.slice(text.indexOf("-d ") + 3);
    const unquoted = quoted.slice(1, -1).replaceAll(`'\\''`, "'");
    expect(JSON.parse(unquoted).messages[0].content).toBe("it's");
  });

  it("JavaScript: fetch with the key from the environment and the indented body", () => {
    const text = fetchSample(body({ 6: false }), EP);
    expect(text.split("\n").slice(0, 4)).toEqual([
      `await fetch("${EP}", {`,
      `  method: "POST",`,
      `  headers: {`,
      "    \"Authorization\": `Bearer ${process.env.ORVIK_API_KEY}`,",
    ]);
    expect(text).toContain(`  body: JSON.stringify({\n    "model": "m1",`);
    expect(text.endsWith("  })\n})")).toBe(true);
  });

  it("OpenAI: Python literals, optional arguments and the streamed loop", () => {
    const text = openAiSample(body({ 1: "sys", 5: true }), EP);
    expect(text).toContain(`    base_url="https://box.local/v1",`);
    expect(text).toContain(`        {"role": "system", "content": "sys"},`);
    expect(text).toContain("    temperature=0.7,\n    max_tokens=1024,\n    stream=True,\n");
    expect(text).toContain(`    extra_body={"chat_template_kwargs": {"enable_thinking":True}},`);
    expect(text).not.toMatch(/\btrue\b|\bfalse\b|\bnull\b/);
    expect(text.endsWith(`for chunk in completion:\n    print(chunk.choices[0].delta.content or "", end="")`)).toBe(true);
  });

  it("OpenAI without numbers or streaming", () => {
    const text = openAiSample(body({ 3: "", 4: "", 6: false }), EP);
    expect(text).not.toContain("temperature=");
    expect(text).not.toContain("max_tokens=");
    expect(text).not.toContain("stream=");
    expect(text).toContain(`{"enable_thinking":False}`);
    expect(text.endsWith("\nprint(completion.choices[0].message.content)")).toBe(true);
  });

  it("Anthropic: system apart, default budget, temperature in extra_body, root URL", () => {
    const plain = anthropicSample(body({ 1: "sys", 3: "", 4: "", 6: false }), "https://YOUR_BOX/v1/chat/completions");
    expect(plain).toContain(`    base_url="https://YOUR_BOX",`);
    expect(plain).toContain("message = client.messages.create(\n    model=\"m1\",\n    max_tokens=1024,\n    system=\"sys\",\n");
    expect(plain).not.toContain("extra_body");
    expect(plain).not.toContain("enable_thinking");
    expect(plain.endsWith(")\n\nprint(message.content[0].text)")).toBe(true);

    const streamed = anthropicSample(body(), EP);
    expect(streamed).toContain("with client.messages.stream(");
    expect(streamed).toContain(`    extra_body={"temperature": 0.7},`);
    expect(streamed.endsWith(`) as stream:\n    for text in stream.text_stream:\n        print(text, end="", flush=True)`)).toBe(true);
  });

  it.each([
    ["a double quote", 'say "hi"', String.raw`"say \"hi\""`],
    ["a backslash", "C:\\temp", String.raw`"C:\\temp"`],
    ["a line break", "a\nb", String.raw`"a\nb"`],
  ])("%s stands escaped in both scripts", (_n, message, literal) => {
    const b = body({ 2: message });
    expect(openAiSample(b, EP)).toContain(`"content": ${literal}}`);
    expect(anthropicSample(b, EP)).toContain(`"content": ${literal}}`);
  });

  it.each([
    [null, "None"],
    [[true, false, 1.5, "x"], `[True,False,1.5,"x"]`],
    [{ a: { b: null } }, `{"a":{"b":None}}`],
    [Number.NaN, "None"],
  ])("pythonLiteral(%j)", (v, text) => expect(pythonLiteral(v)).toBe(text));

  it("splitSystemPrompt: the last non-blank system message wins; other roles become user", () => {
    expect(
      splitSystemPrompt({
        messages: [
          { role: "system", content: "one" },
          { role: "tool", content: "t" },
          { role: "system", content: "  " },
          { content: "no role" },
          { role: "assistant" },
          { role: "system", content: "two" },
        ],
      }),
    ).toEqual({
      system: "two",
      messages: [
        { role: "user", content: "t" },
        { role: "user", content: "no role" },
        { role: "assistant", content: "" },
      ],
    });
    expect(splitSystemPrompt({ messages: "x" })).toEqual({ system: null, messages: [] });
  });
});

describe("parseCompletion", () => {
  it.each([
    [undefined, { text: "", reasoning: "", finishReason: null }],
    [{ choices: [] }, { text: "", reasoning: "", finishReason: null }],
    [{ choices: ["x"] }, { text: "", reasoning: "", finishReason: null }],
    [
      { choices: [{ message: { content: "hi", reasoning_content: "", reasoningContent: "why" }, finish_reason: "stop" }] },
      { text: "hi", reasoning: "why", finishReason: "stop" },
    ],
    [
      { choices: [{ message: { content: null, reasoning_content: "r" }, finish_reason: "length" }] },
      { text: "", reasoning: "r", finishReason: "length" },
    ],
  ])("%j", (reply, parsed) => expect(parseCompletion(reply)).toEqual(parsed));
});

describe("playgroundErrorText", () => {
  const cmd = (message: string) => ({ code: "bad_request", message });
  it.each([
    ["a named model", cmd("The model `m1` does not exist."), "m1 is not loaded on your Dizad Ado. Pick another model."],
    ["letter case aside", cmd("the MODEL `x/y` DOES NOT EXIST"), "x/y is not loaded on your Dizad Ado. Pick another model."],
    ["an unnamed model", cmd("Requested model does not exist"), "That model is not loaded on your Dizad Ado. Pick another model."],
    ["a long text", cmd("x".repeat(200)), "Request failed. Check the model and try again."],
    ["a JSON body by the text it holds", cmd('{"error":"Rate limit reached"}'), "Rate limit reached"],
    ["a JSON body with no text", cmd('{"error":{"code":7}}'), "Could not send that request."],
    ["a short text", cmd("  Rate limit reached  "), "Rate limit reached"],
    ["a server fault", cmd("Internal Server Error"), "Could not send that request."],
    ["a plain error's message", new Error("socket closed"), "socket closed"],
    ["something else", 42, "Could not send that request."],
    [
      "a box out of reach",
      { code: "network_error", message: "Request failed: Failed to connect to 127.0.0.1 port 3000 after 0 ms: Couldn't connect to server" },
      "Cannot reach your Dizad Ado. Check that it is on and connected, then try again.",
    ],
    ["a proxy's error page", { code: "upstream_error", message: "HTTP 502" }, "Could not send that request (HTTP 502)."],
  ])("%s", (_n, error, text) => expect(playgroundErrorText(error)).toBe(text));
});

// The playground's request body, its endpoint, the four code samples that send the same request
// with the user's own API key, the reading of a whole reply and the text of a failure.
import type { BoxSummary } from "../box/api";
import { boxUrl } from "../box/address";
import { BOX_UNREACHABLE, errorTextFromCommandOrError, isUnreachable } from "../shell/command";

export interface PlaygroundMessage {
  role: string;
  content: string;
}

export interface PlaygroundBody {
  model: string;
  messages: PlaygroundMessage[];
  temperature?: number;
  max_tokens?: number;
  chat_template_kwargs: { enable_thinking: boolean };
  stream?: true;
}

export interface ParsedCompletion {
  text: string;
  reasoning: string;
  finishReason: string | null;
}

export const ENDPOINT_PLACEHOLDER = "https://YOUR_BOX/v1/chat/completions";

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);

/** The request of the playground's fields; the samples are built from it as it is typed. */
export function buildPlaygroundBody(
  model: string,
  systemPrompt: string,
  userMessage: string,
  temperature: string,
  maxTokens: string,
  thinking: boolean,
  stream: boolean,
): PlaygroundBody {
  const messages: PlaygroundMessage[] = [];
  if (systemPrompt.trim() !== "") messages.push({ role: "system", content: systemPrompt });
  messages.push({ role: "user", content: userMessage });
  const ordered: Json = { model, messages };
  if (temperature !== "") ordered.temperature = Number(temperature);
  if (maxTokens !== "") ordered.max_tokens = Number(maxTokens);
  ordered.chat_template_kwargs = { enable_thinking: thinking };
  if (stream) ordered.stream = true;
  return ordered as unknown as PlaygroundBody;
}

/** The completions endpoint of the current box, or the placeholder without one. */
export function playgroundEndpoint(box: Partial<BoxSummary> | null | undefined): string {
  if (box && typeof box.scheme === "string" && typeof box.host === "string" && typeof box.port === "number") {
    return boxUrl({ scheme: box.scheme, host: box.host, port: box.port }, "/v1/chat/completions");
  }
  return ENDPOINT_PLACEHOLDER;
}

export const stripCompletionsPath = (url: string) => url.replace(/\/chat\/completions\/?$/, "");
export const stripApiVersionPath = (url: string) => stripCompletionsPath(url).replace(/\/v1\/?$/, "");

/** The last non-blank system message, and the other messages as user or assistant turns. */
export function splitSystemPrompt(body: unknown): { system: string | null; messages: PlaygroundMessage[] } {
  const list = isObject(body) && Array.isArray(body.messages) ? body.messages : [];
  let system: string | null = null;
  const messages: PlaygroundMessage[] = [];
  for (const item of list) {
    const m = isObject(item) ? item : {};
    const role = m.role === undefined ? "user" : String(m.role);
    const content = m.content === undefined ? "" : String(m.content);
    if (role === "system") {
      if (content.trim() !== "") system = content;
      continue;
    }
    messages.push({ role: role === "assistant" ? "assistant" : "user", content });
  }
  return { system, messages };
}

const json = (v: unknown) => JSON.stringify(v) ?? "null";
const indented = (v: unknown) => JSON.stringify(v, null, 2) ?? "null";

/** A single-quoted shell word: a quote inside closes, escapes and reopens the quoting. */
export const shellQuote = (text: string) => `'${text.replaceAll("'", `'\\''`)}'`;

/**
 * A value as Python source: JSON's form, with True, False and None for its literals (a JSON
 * text in double quotes is a valid Python string).
 */
export function pythonLiteral(value: unknown): string {
  if (value === null || value === undefined) return "None";
  if (value === true) return "True";
  if (value === false) return "False";
  if (typeof value === "number") return Number.isFinite(value) ? json(value) : "None";
  if (typeof value === "string") return json(value);
  if (Array.isArray(value)) return `[${value.map(pythonLiteral).join(",")}]`;
  if (typeof value === "object") {
    return `{${Object.entries(value as Json)
      .map(([k, v]) => `${json(k)}:${pythonLiteral(v)}`)
      .join(",")}}`;
  }
  return "None";
}

function pythonMessageLine(m: unknown): string {
  const o = isObject(m) ? m : {};
  const role = o.role === undefined ? "user" : o.role;
  const content = o.content === undefined ? "" : o.content;
  return `        {"role": ${pythonLiteral(role)}, "content": ${pythonLiteral(content)}},`;
}

export function curlSample(body: unknown, endpoint: string): string {
  return [
    `curl ${endpoint} \\`,
    `  -H "Authorization: Bearer $ORVIK_API_KEY" \\`,
    `  -H "Content-Type: application/json" \\`,
    `  -d ${shellQuote(indented(body))}`,
  ].join("\n");
}

export function fetchSample(body: unknown, endpoint: string): string {
  const bodyLines = indented(body).split("\n").join("\n  ");
  return [
    `await fetch(${json(endpoint)}, {`,
    `  method: "POST",`,
    `  headers: {`,
    "    \"Authorization\": `Bearer ${process.env.ORVIK_API_KEY}`,",
    `    "Content-Type": "application/json"`,
    `  },`,
    `  body: JSON.stringify(${bodyLines})`,
    `})`,
  ].join("\n");
}

export function openAiSample(body: unknown, endpoint: string): string {
  const b = isObject(body) ? body : {};
  const messages = Array.isArray(b.messages) ? b.messages : [];
  const lines = [
    "from openai import OpenAI",
    "import os",
    "",
    "client = OpenAI(",
    `    api_key=os.environ["ORVIK_API_KEY"],`,
    `    base_url=${json(stripCompletionsPath(endpoint))},`,
    ")",
    "",
    "completion = client.chat.completions.create(",
    `    model=${pythonLiteral(b.model ?? "")},`,
    "    messages=[",
    ...messages.map(pythonMessageLine),
    "    ],",
  ];
  if ("temperature" in b) lines.push(`    temperature=${pythonLiteral(b.temperature)},`);
  if ("max_tokens" in b) lines.push(`    max_tokens=${pythonLiteral(b.max_tokens)},`);
  if (b.stream === true) lines.push("    stream=True,");
  if ("chat_template_kwargs" in b) {
    lines.push(`    extra_body={"chat_template_kwargs": ${pythonLiteral(b.chat_template_kwargs)}},`);
  }
  lines.push(")");
  if (b.stream === true) {
    lines.push("", "for chunk in completion:", `    print(chunk.choices[0].delta.content or "", end="")`);
  } else {
    lines.push("", "print(completion.choices[0].message.content)");
  }
  return lines.join("\n");
}

export function anthropicSample(body: unknown, endpoint: string): string {
  const b = isObject(body) ? body : {};
  const streamed = b.stream === true;
  const { system, messages } = splitSystemPrompt(body);
  const lines = [
    "import anthropic",
    "import os",
    "",
    "client = anthropic.Anthropic(",
    `    api_key=os.environ["ORVIK_API_KEY"],`,
    `    base_url=${json(stripApiVersionPath(endpoint))},`,
    ")",
    "",
    streamed ? "with client.messages.stream(" : "message = client.messages.create(",
    `    model=${pythonLiteral(b.model ?? "")},`,
    `    max_tokens=${"max_tokens" in b ? pythonLiteral(b.max_tokens) : "1024"},`,
  ];
  if ("temperature" in b) lines.push(`    extra_body={"temperature": ${pythonLiteral(b.temperature)}},`);
  if (system !== null) lines.push(`    system=${pythonLiteral(system)},`);
  lines.push("    messages=[", ...messages.map(pythonMessageLine), "    ],");
  if (streamed) {
    lines.push(") as stream:", "    for text in stream.text_stream:", `        print(text, end="", flush=True)`);
  } else {
    lines.push(")", "", "print(message.content[0].text)");
  }
  return lines.join("\n");
}

/** The four samples, by the page's tab values. */
export function codeSamples(body: unknown, endpoint: string) {
  return {
    curl: curlSample(body, endpoint),
    python: openAiSample(body, endpoint),
    anthropic: anthropicSample(body, endpoint),
    javascript: fetchSample(body, endpoint),
  };
}

/** The answer, reasoning and finish reason of a whole (not streamed) reply. */
export function parseCompletion(reply: unknown): ParsedCompletion {
  const empty: ParsedCompletion = { text: "", reasoning: "", finishReason: null };
  if (!isObject(reply) || !Array.isArray(reply.choices) || reply.choices.length === 0) return empty;
  const choice = reply.choices[0];
  if (!isObject(choice)) return empty;
  const message = isObject(choice.message) ? choice.message : {};
  const text = typeof message.content === "string" ? message.content : "";
  let reasoning = "";
  if (typeof message.reasoning_content === "string" && message.reasoning_content !== "") {
    reasoning = message.reasoning_content;
  } else if (typeof message.reasoningContent === "string") {
    reasoning = message.reasoningContent;
  }
  const finishReason = typeof choice.finish_reason === "string" ? choice.finish_reason : null;
  return { text, reasoning, finishReason };
}

const NAMED_MODEL_MISSING = /The model `([^`]+)` does not exist/i;

/** The short text of a failed request or a failed stream start. */
export function playgroundErrorText(error: unknown): string {
  if (isUnreachable(error)) return BOX_UNREACHABLE;
  const text = errorTextFromCommandOrError(error, "Could not send that request.").trim() || "Could not send that request.";
  const named = NAMED_MODEL_MISSING.exec(text);
  if (named) return `${named[1]} is not loaded on your Dizad Ado. Pick another model.`;
  if (/does not exist/i.test(text) && /model/i.test(text)) {
    return "That model is not loaded on your Dizad Ado. Pick another model.";
  }
  if (text.length > 160 || text.includes("{")) return "Request failed. Check the model and try again.";
  return text;
}

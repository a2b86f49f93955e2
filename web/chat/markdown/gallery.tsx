// Answers rendered as the chat shows them, for screenshots in tests (e2e=1 only). A test adds
// an answer of its own with window.__showAnswer(text), streamed when `streaming` is true.
import { useEffect, useMemo, useState } from "react";
import { Toaster } from "../../shell/ui";
import type { ChatMessage, SearchSource } from "../messages";
import { MessageList } from "../message-list";
import { CitationContext, citationMap } from "./content";
import { MessageContent } from "./answer";
import { markdownIdle, parsedInWorker } from "./frames";
import katex from "katex";
import { fromHtml } from "hast-util-from-html";
import type { ElementContent } from "hast";
import { flattenFormula } from "./flat-formula";
import { markupOf } from "./formula";
import { katexOptions } from "./options";

declare global {
  interface Window {
    __showAnswer?: (text: string, streaming?: boolean) => void;
    __markdownIdle?: () => boolean;
    __markdownInWorker?: () => boolean;
    __showThread?: (id: string | null, answer?: string) => void;
    __formulaDrawings?: (source: string, display: boolean) => { typeset: string; flat: string };
  }
}

const SOURCES: SearchSource[] = [
  { url: "https://en.example.org/wiki/Euler%27s_identity", title: "Euler's identity – Example Encyclopedia", index: 1 },
  { url: "https://www.mathnotes.co.uk/complex/exponential", title: "The complex exponential | Math Notes", index: 2 },
  { url: "javascript:alert(1)", title: "Not a web page", index: 3 },
];

export const GALLERY_ANSWERS = [
  `## Euler's identity

Euler's identity links five constants [1]. With \\(\\theta = \\pi\\) the formula
\\[
e^{i\\theta} = \\cos\\theta + i\\sin\\theta
\\]
gives $e^{i\\pi} + 1 = 0$ [2]. A marker without a web page: [3]; an unknown one stays: [7].

| constant | value |
|---|---|
| $e$ | 2.71828… |
| $\\pi$ | 3.14159… |

- [x] proved
- [ ] ~~disproved~~`,
  `Here is a quick check in Python:

\`\`\`python
import cmath

def euler(theta: float) -> complex:
    """e^(i theta)"""
    return cmath.exp(1j * theta)  # [1] stays literal here

print(abs(euler(cmath.pi) + 1) < 1e-12)
\`\`\`

And inline code \`\\(x\\)\` stays as written.`,
  `The proof as a diagram:

\`\`\`mermaid
graph LR
  A[Power series] --> B[e^ix]
  B --> C[cos x + i sin x]
  C --> D((e^iπ + 1 = 0))
\`\`\`

A broken diagram stays code:

\`\`\`mermaid
graph LR
  A -->
\`\`\``,
  `I saved the table for you: /v1/chat/uploads/0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b — and the notes as [notes.txt](/v1/chat/uploads/aaaaaaaa-9999-4999-8999-999999999999).

Here is the chart: ![chart](data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ)

> Links: [the article](https://en.example.org/wiki/Pi) and [a script](javascript:alert(1)).`,
];

export function MarkdownGallery() {
  const [extra, setExtra] = useState<{ text: string; streaming: boolean } | null>(null);
  const sources = useMemo(() => citationMap(SOURCES), []);
  // a thread view over the gallery, as the chat page shows one: a question and its answer, or
  // an empty chat (no answer)
  const [thread, setThread] = useState<{ id: string | null; messages: ChatMessage[] } | null>(null);
  useEffect(() => {
    window.__showAnswer = (text, streaming = false) => setExtra({ text, streaming });
    window.__showThread = (id, answer) =>
      setThread({
        id,
        messages:
          answer === undefined
            ? []
            : [
                { id: `${id}-q`, role: "user", content: "Show me.", isStreaming: false },
                { id: `${id}-a`, role: "assistant", content: answer, isStreaming: false },
              ],
      });
    window.__markdownIdle = markdownIdle;
    window.__markdownInWorker = parsedInWorker;
    // a formula as the typesetter draws it, and as the page draws it (without layers)
    window.__formulaDrawings = (source, display) => {
      const typeset = katex.renderToString(source, { ...katexOptions, displayMode: display });
      return { typeset, flat: markupOf(flattenFormula(fromHtml(typeset, { fragment: true }).children as ElementContent[])) };
    };
    return () => {
      delete window.__formulaDrawings;
      delete window.__showAnswer;
      delete window.__markdownIdle;
      delete window.__markdownInWorker;
      delete window.__showThread;
    };
  }, []);
  return (
    // a scrolling area, as the message list is
    <div className="h-screen overflow-y-auto" data-testid="markdown-gallery">
      <div className="mx-auto flex max-w-3xl flex-col gap-4 p-6">
        <CitationContext.Provider value={sources}>
          {GALLERY_ANSWERS.map((text, i) => (
            <div key={i} className="rounded-2xl border bg-card px-5 py-4" data-answer={i}>
              <MessageContent content={text} sources={SOURCES} />
            </div>
          ))}
          {extra ? (
            // (what it shows, for a test to wait for: the text's length, and whether it streams)
            <div className="rounded-2xl border bg-card px-5 py-4" data-answer="extra" data-shown={`${extra.text.length}${extra.streaming ? "s" : ""}`}>
              <MessageContent content={extra.text} sources={SOURCES} streaming={extra.streaming} />
            </div>
          ) : null}
        </CitationContext.Provider>
      </div>
      {thread ? (
        <div className="fixed inset-0 flex flex-col bg-background" data-testid="markdown-thread">
          {thread.messages.length ? null : <div data-slot="empty-chat" className="flex-1" />}
          <MessageList messages={thread.messages} activeThreadId={thread.id} emptyPanel={false} />
        </div>
      ) : null}
      <Toaster position="top-right" />
    </div>
  );
}

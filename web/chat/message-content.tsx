// The text of an assistant's answer: Markdown with its citation markers made links.
//
// While an answer streams it is drawn block by block (blocks end at blank lines outside code
// and mathematics), each block remembered: only the last block is parsed again for each piece,
// so a long answer is not parsed and laid out again from its start every frame. Once finished,
// the whole text is drawn as one document (reference links and list numbering across blocks).
import { memo, useMemo } from "react";
import { linkCitations } from "./citations";
import { MarkdownContent } from "./markdown-content";
import type { SearchSource } from "./messages";

export interface MessageContentProps {
  /** One text piece of the answer. */
  content: string;
  /** The web sources of the whole message, for its citation markers. */
  sources: SearchSource[];
  /** The answer is still arriving. */
  streaming?: boolean;
}

const FENCE = /^\s{0,3}(`{3,}|~{3,})/;
const MATH = /^\s{0,3}\$\$/;

/** The text cut at blank lines that lie outside fenced code and display mathematics. */
export function markdownBlocks(text: string): string[] {
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  let math = false;
  for (const line of text.split("\n")) {
    if (fence === null && !math && line.trim() === "") {
      if (current.length) blocks.push(current.join("\n"));
      current = [];
      continue;
    }
    current.push(line);
    const f = FENCE.exec(line);
    if (fence === null && !math && f) fence = f[1][0].repeat(3);
    else if (fence !== null && f && f[1].startsWith(fence)) fence = null;
    else if (fence === null && MATH.test(line)) {
      // "$$ x $$" on one line opens and closes; "$$" alone toggles.
      const rest = line.trim().slice(2);
      if (!(rest.length > 2 && rest.endsWith("$$"))) math = !math;
    }
  }
  if (current.length) blocks.push(current.join("\n"));
  return blocks;
}

export const MessageContent = memo(function MessageContent({ content, sources, streaming = false }: MessageContentProps) {
  const linked = useMemo(() => linkCitations(content, sources), [content, sources]);
  const blocks = useMemo(() => (streaming ? markdownBlocks(linked) : null), [streaming, linked]);
  return (
    <div data-slot="message-content" className="leading-relaxed">
      {blocks ? (
        blocks.map((block, i) => (
          // The space the whole document puts between its parts (a heading more above it).
          <MarkdownContent
            key={i}
            content={block}
            className="[&:not(:first-child):has(>:is(h1,h2,h3):first-child)]:mt-4 [&:not(:last-child)]:mb-2"
          />
        ))
      ) : (
        <MarkdownContent content={linked} />
      )}
    </div>
  );
});

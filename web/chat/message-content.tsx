// The text of an assistant's answer. Plain text with its line breaks for now; the Markdown
// renderer (with citations) takes this place behind the same props.
//
// The text is drawn paragraph by paragraph, each one remembered: while an answer streams only
// its last paragraph changes, so a long answer is not laid out again for every piece.
import { memo } from "react";
import type { SearchSource } from "./messages";

export interface MessageContentProps {
  /** One text piece of the answer. */
  content: string;
  /** The web sources of the whole message, for its citation markers. */
  sources: SearchSource[];
}

const Paragraph = memo(function Paragraph({ text }: { text: string }) {
  return <p className="whitespace-pre-wrap break-words [&:not(:last-child)]:mb-3">{text}</p>;
});

export const MessageContent = memo(function MessageContent({ content }: MessageContentProps) {
  const paragraphs = content.replace(/^\n+/, "").split(/\n{2,}/);
  return (
    <div data-slot="message-content" className="leading-relaxed">
      {paragraphs.map((text, i) => (
        <Paragraph key={i} text={text} />
      ))}
    </div>
  );
});

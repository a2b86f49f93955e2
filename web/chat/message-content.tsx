// The text of an assistant's answer. Plain text with its line breaks for now; the Markdown
// renderer (with citations) takes this place behind the same props.
import { memo } from "react";
import type { SearchSource } from "./messages";

export interface MessageContentProps {
  /** One text piece of the answer. */
  content: string;
  /** The web sources of the whole message, for its citation markers. */
  sources: SearchSource[];
}

export const MessageContent = memo(function MessageContent({ content }: MessageContentProps) {
  return (
    <div data-slot="message-content" className="whitespace-pre-wrap break-words leading-relaxed">
      {content}
    </div>
  );
});

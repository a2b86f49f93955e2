// A streaming view's steps as the page draws them, for comparing with the text read whole.
import type { Element, RootContent } from "hast";
import type { StreamingView } from "../../chat/markdown/stream";
import { blockTree } from "../../chat/markdown/parse";

// Texts next to one another as one (a code block's settled lines are a text of their own).
export function joinTexts(nodes: RootContent[]): RootContent[] {
  const out: RootContent[] = [];
  for (const node of nodes) {
    const last = out[out.length - 1];
    if (node.type === "text" && last?.type === "text") out[out.length - 1] = { ...last, value: last.value + node.value };
    else out.push(node.type === "element" ? { ...node, children: joinTexts(node.children) as Element["children"] } : node);
  }
  return out;
}

/** The view's next step with `part`, its blocks' trees as one text (a large table's body, sent in parts, put back in its place). */
export function drawn(view: StreamingView, part: string): string {
  return view
    .step(part, [])
    .map((b) => JSON.stringify(joinTexts(blockTree(b))))
    .join("");
}

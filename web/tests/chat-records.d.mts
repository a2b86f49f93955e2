import type { MessageView, ThreadView } from "../chat/api";

export function threadRecord(id: string, name?: string | null, more?: Partial<ThreadView>): ThreadView;
export function messageRecord(
  id: string,
  index: number,
  role: string,
  content: string,
  more?: Partial<MessageView>,
): MessageView;

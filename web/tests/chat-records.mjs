// A chat thread and a chat message as the box sends them, for every fake chat box: the unit
// tests' (unit/chat-fake-box.ts), the screens' (e2e/), the real app's end-to-end script
// (tests/e2e/chat.mjs) and the chat benchmark (bench/chat-data.mjs). `more` sets any field.

export function threadRecord(id, name = null, more = {}) {
  return {
    id,
    user_id: "u1",
    organization_id: null,
    name,
    summary: null,
    tags: [],
    metadata: null,
    space_id: null,
    summary_updated_at: null,
    created_at: "2025-01-01T00:00:00Z",
    updated_at: "2025-01-01T00:00:00Z",
    pinned: false,
    ...more,
  };
}

export function messageRecord(id, index, role, content, more = {}) {
  return {
    id,
    thread_id: "t1",
    index,
    role,
    content,
    reasoning_content: null,
    model_id: null,
    is_streaming: false,
    streaming_status: null,
    feedback: null,
    attachment_ids: [],
    tool_activity: [],
    created_at: "2025-01-01T00:00:00Z",
    ...more,
  };
}

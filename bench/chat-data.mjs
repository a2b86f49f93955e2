// The chat benchmark's box content, the same for the real app (served by orvik-devbox from a
// script) and for Chromium (answered by a fake bridge): a thread of 1,000 messages and a
// streamed answer of 20,000 tokens.
import { messageRecord, threadRecord } from "../web/tests/chat-records.mjs";

export const USER = { id: "u-bench", email: "ann@example.com", name: "Ann" };
export const BIG_THREAD = "t-big";
export const NEW_THREAD = "t-new";
export const MESSAGES = 1000;
export const TOKENS = 20000;
export const QUESTION = "Write me a very long story about the lighthouse keeper's year.";

const at = { created_at: "2025-03-01T09:00:00Z" };
export const thread = (id, name) => threadRecord(id, name, { user_id: "u-bench", ...at, updated_at: at.created_at });

const WORDS =
  "the keeper climbed the stair at dusk and trimmed the wick while gulls wheeled over the reef and the tide came in grey " +
  "with weed and driftwood a ship far out showed a single lamp the wind turned north before midnight";
const words = WORDS.split(" ");

/** A paragraph of about `n` words, the same for the same seed. */
function prose(seed, n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(words[(seed * 7 + i * 3) % words.length]);
  const s = out.join(" ");
  return s.charAt(0).toUpperCase() + s.slice(1) + ".";
}

const message = (id, index, role, content, more = {}) =>
  messageRecord(id, index, role, content, { thread_id: BIG_THREAD, ...at, ...more });

/** The big thread's messages: questions and answers of a few paragraphs, some with a web search. */
export function bigThreadMessages() {
  const data = [];
  for (let i = 0; i < MESSAGES; i++) {
    if (i % 2 === 0) {
      data.push(message(`m${i}`, i, "user", `Question ${i / 2 + 1}: ${prose(i, 12)}`));
      continue;
    }
    const text = [prose(i, 40), prose(i + 1, 55), prose(i + 2, 30)].join("\n\n");
    const more =
      i % 10 === 1
        ? {
            reasoning_content: prose(i + 3, 20),
            tool_activity: [
              {
                call_id: `c${i}`,
                name: "search_web",
                duration_seconds: 1.2,
                blocked: null,
                detail: "lighthouse keepers",
                content_offset: 0,
                sources: [{ url: `https://example.org/keepers/${i}`, title: "Keepers of the light", index: 1 }],
              },
            ],
          }
        : {};
    data.push(message(`m${i}`, i, "assistant", text, more));
  }
  return { data, next_cursor: null };
}

/** The streamed answer's events in order: start, one "stream" event per token, end, done. */
export function answerEvents() {
  const events = [{ type: "start", message_id: "a-long" }];
  for (let i = 0; i < TOKENS; i++) {
    let token = (i ? " " : "") + words[i % words.length];
    if (i % 120 === 119) token += ".\n\n";
    events.push({ type: "stream", message_id: "a-long", content: token });
  }
  events.push({ type: "end", message_id: "a-long" }, { type: "done" });
  return events;
}

export const newThreadMessages = () => {
  const answer = answerEvents()
    .filter((e) => e.type === "stream")
    .map((e) => e.content)
    .join("");
  return {
    data: [
      { ...message("q-long", 0, "user", QUESTION), thread_id: NEW_THREAD },
      { ...message("a-long", 1, "assistant", answer), thread_id: NEW_THREAD },
    ],
    next_cursor: null,
  };
};

export const MODELS = { data: [{ id: "dizadado/orvik-large", owned_by: "orvik", input_modalities: ["text"] }] };
export const TITLE = { choices: [{ message: { content: "The lighthouse keeper's year" } }] };
export const CAPABILITIES = { training: false, adapters: false, reasoning: true, search: true };

/** The scripted box's routes for signing in and for the thread list with the big thread. */
export const signInAndBigThreadRoutes = () => [
  {
    method: "POST",
    path: "/v1/auth/password/verify",
    body: { access_token: "bench-access", refresh_token: "bench-refresh", token_type: "Bearer", expires_in: 2592000, user: USER },
  },
  { path: "/v1/chat/threads", body: { data: [thread(BIG_THREAD, "A thousand messages")], next_cursor: null } },
  { path: `/v1/chat/threads/${BIG_THREAD}/messages`, body: bigThreadMessages() },
];

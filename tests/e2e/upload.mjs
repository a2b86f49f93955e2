// A large attachment through the real app: the chat composer's own upload path. Started by
// upload.sh. The box is a small server here that keeps what the form's file part held.
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { addBox, endSession, openSession, pageLoaded, runTests, screenshot, value, waitFor } from "./lib.mjs";

// Pieces are 768 KiB: this file takes five, the last one short.
const SIZE = 3 * 1024 * 1024 + 1;
const byteAt = (i) => (i * 7 + (i >> 12)) & 0xff;
const file = Buffer.alloc(SIZE);
for (let i = 0; i < SIZE; i++) file[i] = byteAt(i);
const fileHash = createHash("sha256").update(file).digest("hex");

const USER = { id: "u-e2e", email: "ann@example.com", name: "Ann" };
const uploads = [];
const json = (res, status, body) => {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
};
// The file part of a multipart form: between the blank line after its head and the boundary.
function filePart(body, type) {
  const boundary = /boundary=(.+)$/.exec(type)?.[1];
  if (!boundary) return null;
  const start = body.indexOf("\r\n\r\n") + 4;
  const end = body.indexOf(`\r\n--${boundary}`, start);
  return start >= 4 && end >= 0 ? body.subarray(start, end) : null;
}
const server = createServer((req, res) => {
  const chunks = [];
  req.on("data", (d) => chunks.push(d));
  req.on("end", () => {
    const path = req.url.split("?")[0];
    if (req.method === "POST" && path === "/v1/chat/uploads") {
      const part = filePart(Buffer.concat(chunks), req.headers["content-type"] ?? "");
      uploads.push(part ? { size: part.length, hash: createHash("sha256").update(part).digest("hex") } : null);
      return json(res, 201, {
        data: { id: `up-${uploads.length}`, filename: "big.bin", mime: "application/octet-stream", size_bytes: SIZE,
                created_at: "2025-03-01T09:00:00Z", extraction_status: "pending", source: "upload" },
      });
    }
    if (req.method === "POST" && path === "/v1/auth/password/verify")
      return json(res, 200, { access_token: "e2e", refresh_token: "e2e-r", token_type: "Bearer", expires_in: 2592000, user: USER });
    if (path === "/v1/models") return json(res, 200, { data: [{ id: "e2e/model", owned_by: "orvik", input_modalities: ["text"] }] });
    if (path === "/v1/chat/capabilities") return json(res, 200, { data: { training: false, adapters: false, reasoning: false, search: false } });
    if (path === "/v1/chat/threads") return json(res, 200, { data: [], next_cursor: null });
    if (path === "/v1/chat/uploads") return json(res, 200, { data: [], quota: null });
    if (path === "/v1/me") return json(res, 200, USER);
    json(res, 404, { error: { message: "not here" } });
  });
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

test("a file of several pieces goes on to the box while it arrives, byte for byte", async () => {
  await addBox(browser, new URL(`http://127.0.0.1:${server.address().port}`));
  await value(browser, "auth_password_login", { email: USER.email, password: "e2e-password" });
  await browser.execute(() => location.reload());
  await pageLoaded(browser);
  await waitFor(browser, () => !!document.querySelector('[data-slot="composer-file-input"]'), "the chat composer");
  const posted = JSON.parse(
    await browser.execute(
      (size) =>
        new Promise((resolve) => {
          const bytes = new Uint8Array(size);
          for (let i = 0; i < size; i++) bytes[i] = (i * 7 + (i >> 12)) & 0xff;
          const host = window.__ORVIK_IPC__;
          const post = host.post;
          const seen = [];
          host.post = function (message) {
            const head = Array.isArray(message) ? JSON.parse(message[0]) : typeof message === "string" ? JSON.parse(message) : message;
            seen.push({ cmd: head.cmd, beside: Array.isArray(message) });
            const reply = post.call(this, message);
            if (head.cmd === "chat_uploads_create")
              Promise.resolve(reply).then((text) => {
                host.post = post;
                resolve(JSON.stringify({ seen, reply: typeof text === "string" ? JSON.parse(text) : text }));
              });
            return reply;
          };
          const input = document.querySelector('[data-slot="composer-file-input"]');
          const files = new DataTransfer();
          files.items.add(new File([bytes], "big.bin", { type: "application/octet-stream" }));
          input.files = files.files;
          input.dispatchEvent(new Event("change", { bubbles: true }));
        }),
      SIZE,
    ),
  );
  if (!posted.reply.ok) throw new Error(`the upload failed: ${JSON.stringify(posted.reply)}`);
  // The first piece, then the command, then the other four pieces, each beside its message.
  const cmds = posted.seen.map((s) => s.cmd);
  const expected = ["plugin:bytes|put", "chat_uploads_create", ...Array(4).fill("plugin:bytes|put")];
  if (JSON.stringify(cmds) !== JSON.stringify(expected)) throw new Error(`posted: ${cmds.join(", ")}`);
  if (!posted.seen.filter((s) => s.cmd === "plugin:bytes|put").every((s) => s.beside))
    throw new Error("a piece went as one JSON text");
  const got = uploads.at(-1);
  if (!got || got.size !== SIZE || got.hash !== fileHash)
    throw new Error(`the box got ${got ? `${got.size} bytes, hash ${got.hash.slice(0, 12)}` : "no file part"}`);
  await waitFor(browser, () => document.body.innerText.includes("big.bin"), "the file's chip");
  screenshot("upload-large-file");
});

await runTests("e2e-upload", tests, {
  start: async () => (browser = await openSession()),
  stop: () => endSession(browser),
  failShot: "upload-fail",
  finish: () => server.close(),
});

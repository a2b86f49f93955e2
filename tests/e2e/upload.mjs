// A large attachment through the real app: the chat composer's own upload path. Started by
// upload.sh, against the small box of upload-box.mjs, which keeps what the form's file part held.
import { addBox, endSession, openSession, pageLoaded, runTests, screenshot, value, waitFor } from "./lib.mjs";
import { sha256, startUploadBox } from "./upload-box.mjs";

// Pieces are 768 KiB: this file takes five, the last one short.
const SIZE = 3 * 1024 * 1024 + 1;
const file = Buffer.alloc(SIZE);
for (let i = 0; i < SIZE; i++) file[i] = (i * 7 + (i >> 12)) & 0xff;
const fileHash = sha256(file);

const USER = { id: "u-e2e", email: "ann@example.com", name: "Ann" };
const box = await startUploadBox(USER, SIZE);

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let browser;

test("a file of several pieces goes on to the box while it arrives, byte for byte", async () => {
  await addBox(browser, new URL(box.base));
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
  const got = box.uploads.at(-1);
  if (!got || got.size !== SIZE || got.hash !== fileHash)
    throw new Error(`the box got ${got ? `${got.size} bytes, hash ${got.hash.slice(0, 12)}` : "no file part"}`);
  await waitFor(browser, () => document.body.innerText.includes("big.bin"), "the file's chip");
  screenshot("upload-large-file");
});

await runTests("e2e-upload", tests, {
  start: async () => (browser = await openSession()),
  stop: () => endSession(browser),
  failShot: "upload-fail",
  finish: () => box.close(),
});

// A large attachment through the real app: the chat composer's own upload path. Started by
// upload.sh, against the small box of upload-box.mjs, which keeps what the form's file part held.
import { addBox, endSession, openSession, pageLoaded, runTests, screenshot, value, waitFor } from "./lib.mjs";
import { sha256, startUploadBox } from "./upload-box.mjs";

// Pieces are 1 MiB: this file takes five, the last one a byte.
const SIZE = 4 * 1024 * 1024 + 1;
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
          const fetch = window.fetch;
          const toWorker = Worker.prototype.postMessage;
          const seen = [];
          // Pieces the page's own thread sends (none: the file worker sends them), and the files
          // handed to a worker.
          window.fetch = function (url, init) {
            seen.push({ url: String(url), size: init.body.byteLength });
            return fetch.call(this, url, init);
          };
          Worker.prototype.postMessage = function (job, ...rest) {
            if (job?.blob) seen.push({ base: job.base, size: job.blob.size });
            return toWorker.call(this, job, ...rest);
          };
          host.post = function (message) {
            const head = typeof message === "string" ? JSON.parse(message) : message;
            // (what else the app asks meanwhile, its box's version say, is not the upload's)
            if (head.cmd.startsWith("chat_upload") || head.files) seen.push({ cmd: head.cmd, files: head.files, args: Object.keys(head.args) });
            const reply = post.call(this, message);
            if (head.cmd === "chat_uploads_create")
              Promise.resolve(reply).then((text) => {
                host.post = post;
                window.fetch = fetch;
                Worker.prototype.postMessage = toWorker;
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
  // The command names the file; then the file worker is given it and the file's address, and
  // sends its pieces (the page's own thread sends none).
  const [command, ...sent] = posted.seen;
  const id = command.files?.bytes?.id;
  if (command.cmd !== "chat_uploads_create" || command.files.bytes.size !== SIZE || command.args.includes("bytes"))
    throw new Error(`posted: ${JSON.stringify(command)}`);
  const expected = [{ base: `app://localhost/.orvik/file/${id}/${SIZE}/`, size: SIZE }];
  if (JSON.stringify(sent) !== JSON.stringify(expected)) throw new Error(`sent: ${JSON.stringify(sent)}`);
  const got = box.uploads.at(-1);
  if (!got || got.size !== SIZE || got.hash !== fileHash)
    throw new Error(`the box got ${got ? `${got.size} bytes, hash ${got.hash.slice(0, 12)}` : "no file part"}`);
  await waitFor(browser, () => document.body.innerText.includes("big.bin"), "the file's chip");
  screenshot("upload-large-file");
});

test("a piece without the invoke key, or with another, is refused and kept nowhere", async () => {
  const answers = JSON.parse(
    await browser.execute(async () => {
      const url = `${window.__ORVIK_IPC__.files}9000/3/0`;
      const out = [];
      for (const headers of [{}, { "X-Orvik-Key": "0".repeat(20) }]) {
        const reply = await fetch(url, { method: "POST", body: new Uint8Array([1, 2, 3]), headers });
        out.push([reply.status, await reply.text()]);
      }
      return JSON.stringify(out);
    }),
  );
  const expected = [[403, "invalid invoke key"], [403, "invalid invoke key"]];
  if (JSON.stringify(answers) !== JSON.stringify(expected)) throw new Error(`answered: ${JSON.stringify(answers)}`);
});

test("a file sent as one piece larger than the page's pieces reaches the box whole", async () => {
  const reply = JSON.parse(
    await browser.execute(async (size) => {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 7 + (i >> 12)) & 0xff;
      const host = window.__ORVIK_IPC__;
      const id = 9100;
      const answer = host.post({ key: host.key, cmd: "chat_uploads_create", args: { filename: "big.bin", mime: "application/octet-stream", threadId: null },
                                 files: { bytes: { id, size } } });
      const piece = await fetch(`${host.files}${id}/${size}/0`, { method: "POST", body: bytes, headers: { "X-Orvik-Key": host.key } });
      const text = await answer;
      return JSON.stringify({ piece: piece.status, answer: typeof text === "string" ? JSON.parse(text) : text });
    }, SIZE),
  );
  if (reply.piece !== 204 || !reply.answer.ok) throw new Error(`answered: ${JSON.stringify(reply)}`);
  const got = box.uploads.at(-1);
  if (!got || got.size !== SIZE || got.hash !== fileHash)
    throw new Error(`the box got ${got ? `${got.size} bytes, hash ${got.hash.slice(0, 12)}` : "no file part"}`);
});

await runTests("e2e-upload", tests, {
  start: async () => (browser = await openSession()),
  stop: () => endSession(browser),
  failShot: "upload-fail",
  finish: () => box.close(),
});

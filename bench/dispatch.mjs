// One orvik-dispatch process for a bench run: calls by id, each reply or event line handed to
// its call's handler with the moment it was read, in a data folder of its own.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export function startDispatch(bin, boxUrl, { prefix = "orvik-bench-", clock = () => performance.now() } = {}) {
  const dataDir = mkdtempSync(join(tmpdir(), prefix));
  const child = spawn(bin, [], { env: { ...process.env, ORVIK_DATA_DIR: dataDir, ORVIK_BOX_URL: boxUrl }, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map(); // id -> handler of its lines
  createInterface({ input: child.stdout, crlfDelay: Infinity }).on("line", (line) => {
    const at = clock();
    const id = Number(/^\{"id":(\d+)/.exec(line)?.[1]);
    waiting.get(id)?.(line, at);
  });
  let nextId = 0;
  const call = (cmd, args, onLine) => {
    const id = ++nextId;
    waiting.set(id, onLine);
    child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    return id;
  };
  return {
    call,
    /** Forgets a call whose last line has come. */
    done: (id) => waiting.delete(id),
    signIn: (email, password) =>
      new Promise((resolve, reject) =>
        call("auth_password_login", { email, password }, (line) => (line.includes('"resolve"') ? resolve() : reject(new Error(line)))),
      ),
    close: () => {
      child.stdin.end();
      child.kill();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

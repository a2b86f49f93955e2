// The update service double: HTTPS on 127.0.0.1 with a certificate made by the test, serving a
// release manifest at /stable/latest.json and the release's executable, both signed at test time.
//   node update-double.mjs CERT KEY FOLDER
// FOLDER holds "release" (the new executable), "release.minisig" (its minisign signature) and
// "version". The first line on standard output is the base URL.
// Control (for the tests): POST /control/mode with "good" (the signed release), "flipped" (the
// same release with one byte flipped, under the same signature) or "down" (503 for the manifest);
// GET /control/requests: how many times the manifest was asked for.
import https from "node:https";
import { readFileSync } from "node:fs";
import path from "node:path";

const [cert, key, folder] = process.argv.slice(2);
const release = readFileSync(path.join(folder, "release"));
const flipped = Buffer.from(release);
flipped[Math.floor(flipped.length / 2)] ^= 0x01;
const signature = readFileSync(path.join(folder, "release.minisig"), "utf8");
const version = readFileSync(path.join(folder, "version"), "utf8").trim();

let mode = "good";
let manifestRequests = 0;
let base = "";

function manifest() {
  return JSON.stringify({
    version,
    notes: "Signed at test time.\nServed from loopback.",
    date: "2025-02-01T10:00:00Z",
    url: `${base}/download/${mode === "flipped" ? "flipped" : "good"}/orvik`,
    signature,
  });
}

const server = https.createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
  const url = new URL(req.url, "https://127.0.0.1");
  if (req.method === "POST" && url.pathname === "/control/mode") {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      mode = body.trim();
      res.writeHead(204).end();
    });
    return;
  }
  if (url.pathname === "/control/requests") {
    res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(manifestRequests));
    return;
  }
  if (url.pathname === "/stable/latest.json") {
    manifestRequests++;
    if (mode === "down") {
      res.writeHead(503).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "application/json" }).end(manifest());
    return;
  }
  if (url.pathname === "/download/good/orvik" || url.pathname === "/download/flipped/orvik") {
    const body = url.pathname.includes("flipped") ? flipped : release;
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
    res.end(body);
    return;
  }
  res.writeHead(404).end();
});

server.listen(0, "127.0.0.1", () => {
  base = `https://127.0.0.1:${server.address().port}`;
  console.log(base);
});
process.on("SIGTERM", () => process.exit(0));

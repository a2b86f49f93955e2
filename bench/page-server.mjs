// The built page (web/dist) served over loopback HTTP, for the browsers the benchmarks compare
// the app with. Any path without an extension is the page itself, as the app's router expects.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join } from "node:path";

const types = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

/**
 * A server of the files under `dist` on a free loopback port, once it listens. With `headScript`
 * (a script's text), the page runs it before its own scripts (for a browser that cannot be told
 * to run one first).
 */
export function servePage(dist, { headScript } = {}) {
  const server = createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (p === "/" || !extname(p)) p = "/index.html";
    try {
      if (headScript && p === "/__head.js") {
        res.writeHead(200, { "Content-Type": types[".js"] });
        return res.end(headScript);
      }
      let body = readFileSync(join(dist, p));
      if (headScript && p === "/index.html")
        body = body.toString("utf8").replace("<head>", '<head><script src="/__head.js"></script>');
      res.writeHead(200, { "Content-Type": types[extname(p)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}

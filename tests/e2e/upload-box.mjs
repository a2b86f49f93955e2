// A small box that takes uploads: it signs one user in, answers what the chat page asks for
// first, and keeps the size and SHA-256 of each upload's file part (checked after it answered,
// so the check is no part of an upload's time). Shared by the real-app upload test and the
// upload bench.
import { createHash } from "node:crypto";
import { createServer } from "node:http";

// The file part of a multipart form: between the blank line after its head and the boundary
// that follows it.
function filePart(body, type) {
  const boundary = /boundary=(.+)$/.exec(type)?.[1];
  if (!boundary) return null;
  const start = body.indexOf("\r\n\r\n") + 4;
  const end = body.indexOf(`\r\n--${boundary}`, start);
  return start >= 4 && end >= 0 ? body.subarray(start, end) : null;
}

export const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

/**
 * Starts the box for `user` ({id, email, name}); every upload record says `size` bytes. Gives
 * its address, the uploads' {size, hash, times} (null: no file part) and close(). times: when
 * the request's head, its first body bytes and its end came (ms since the epoch).
 */
export async function startUploadBox(user, size) {
  const json = (res, status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  const uploads = [];
  const server = createServer((req, res) => {
    const chunks = [];
    const now = () => performance.timeOrigin + performance.now();
    const times = { head: now(), first: NaN, end: NaN };
    req.on("data", (d) => {
      if (!chunks.length) times.first = now();
      chunks.push(d);
    });
    req.on("end", () => {
      times.end = now();
      const path = req.url.split("?")[0];
      if (req.method === "POST" && path === "/v1/chat/uploads") {
        json(res, 201, {
          data: { id: `up-${uploads.length + 1}`, filename: "big.bin", mime: "application/octet-stream", size_bytes: size,
                  created_at: "2025-03-01T09:00:00Z", extraction_status: "pending", source: "upload" },
        });
        const part = filePart(Buffer.concat(chunks), req.headers["content-type"] ?? "");
        uploads.push(part ? { size: part.length, hash: sha256(part), times } : null);
        return;
      }
      if (req.method === "POST" && path === "/v1/auth/password/verify")
        return json(res, 200, { access_token: "up", refresh_token: "up-r", token_type: "Bearer", expires_in: 2592000, user });
      if (path === "/v1/models") return json(res, 200, { data: [{ id: "box/model", owned_by: "orvik", input_modalities: ["text"] }] });
      if (path === "/v1/chat/capabilities") return json(res, 200, { data: { training: false, adapters: false, reasoning: false, search: false } });
      if (path === "/v1/chat/threads") return json(res, 200, { data: [], next_cursor: null });
      if (path === "/v1/chat/uploads") return json(res, 200, { data: [], quota: null });
      if (path === "/v1/me") return json(res, 200, user);
      json(res, 404, { error: { message: "not here" } });
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { base: `http://127.0.0.1:${server.address().port}`, uploads, close: () => server.close() };
}

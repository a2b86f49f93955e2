// The Markdown worker: parses answers off the page's thread, one request at a time.
import { parseAnswer, type ParseRequest } from "./markdown-parse";

interface Request {
  id: number;
  request: ParseRequest;
}

self.onmessage = (event: MessageEvent<Request>) => {
  const { id, request } = event.data;
  try {
    self.postMessage({ id, blocks: parseAnswer(request) });
  } catch (error) {
    self.postMessage({ id, error: String(error) });
  }
};

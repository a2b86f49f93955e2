import { useState } from "react";
import { ChatProvider, useChatContext } from "../chat/chat-context";
import { invokeCommand } from "../shell/command";

/** Tiny page for native end-to-end tests: one command call and its answer. */
export function E2ePage() {
  const [result, setResult] = useState("");
  const call = async () => {
    try {
      setResult(JSON.stringify(await invokeCommand("box_current")));
    } catch (e) {
      setResult(JSON.stringify(e));
    }
  };
  return (
    <div className="p-6">
      <button id="e2e-call" type="button" onClick={() => void call()}>
        Call box_current
      </button>
      <pre id="e2e-result">{result}</pre>
    </div>
  );
}

/** For native end-to-end tests: the chat state's export of a thread, as a screen would start it. */
export function E2eExportPage() {
  return (
    <ChatProvider>
      <ExportProbe />
    </ChatProvider>
  );
}

function ExportProbe() {
  const { exportThread, error } = useChatContext();
  const [threadId, setThreadId] = useState("");
  const [format, setFormat] = useState("md");
  const [runs, setRuns] = useState(0);
  return (
    <div className="flex flex-col gap-2 p-6">
      <input id="e2e-thread" value={threadId} onChange={(e) => setThreadId(e.target.value)} />
      <input id="e2e-format" value={format} onChange={(e) => setFormat(e.target.value)} />
      <button
        id="e2e-export"
        type="button"
        onClick={async () => {
          await exportThread(threadId, format);
          setRuns((n) => n + 1);
        }}
      >
        Export
      </button>
      <pre id="e2e-export-runs">{runs}</pre>
      <pre id="e2e-result">{error ?? ""}</pre>
    </div>
  );
}

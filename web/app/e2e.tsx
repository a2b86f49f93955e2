import { useState } from "react";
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

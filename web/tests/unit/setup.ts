import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import fc from "fast-check";
import { setDrawBudget } from "../../chat/markdown/frames";

// waitFor and findBy* give up after this long: they return as soon as what they wait for is
// there, so a long limit costs nothing on a quiet machine and keeps a busy one from failing.
configure({ asyncUtilTimeout: 30_000 });

// Generated tests draw the same cases on every run, so a failure is one that can be run again,
// and tell a failing case without shrinking it for long. ORVIK_FC_SEED picks other cases
// ("random": new ones each run, to search wider).
const seed = process.env.ORVIK_FC_SEED;
fc.configureGlobal(seed === "random" ? { endOnFailure: true } : { seed: Number(seed ?? 4044), endOnFailure: true });

// Files that run in Node (the lint test) have no page around them.
if (typeof window !== "undefined") {
  // Answers are parsed whole on a test's first render, however slow the machine; the tests of
  // the frame budget set one with a clock of their own.
  setDrawBudget(Infinity);

  afterEach(() => {
    cleanup();
    window.localStorage.clear();
    delete window.__ORVIK_IPC__;
  });

  // jsdom has no matchMedia.
  if (!window.matchMedia) {
    window.matchMedia = ((query: string) => ({
      matches: false,
      media: query,
      onchange: null,
      addEventListener: () => undefined,
      removeEventListener: () => undefined,
      addListener: () => undefined,
      removeListener: () => undefined,
      dispatchEvent: () => false,
    })) as unknown as typeof window.matchMedia;
  }
}

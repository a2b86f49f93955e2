// Self-check of the benchmark's interleaving and summaries (run in CI; the benchmark is not).
import assert from "node:assert/strict";
import { test } from "node:test";
import { formatRatio, interleavedPlan, median, quantile, summarize } from "./stats.mjs";

test("every round runs each kind equally often, alternating and reversing", () => {
  const plan = interleavedPlan(["a", "b", "c"], 4, 3);
  assert.equal(plan.length, 4 * 3 * 3);
  for (let round = 0; round < 4; round++) {
    const kinds = plan.filter((p) => p.round === round).map((p) => p.kind);
    for (const k of ["a", "b", "c"]) assert.equal(kinds.filter((x) => x === k).length, 3);
    // no kind runs twice in a row except at a turn's reversal point
    const first = kinds.slice(0, 3);
    assert.deepEqual(kinds.slice(3, 6), [...first].reverse());
  }
  assert.equal(plan[0].kind, "a");
  assert.equal(plan.find((p) => p.round === 1).kind, "b");
  assert.deepEqual(
    interleavedPlan(["x", "y"], 1, 4).map((p) => p.kind),
    ["x", "y", "y", "x", "x", "y", "y", "x"],
  );
});

test("median, quantile and the ratio summary", () => {
  assert.equal(median([3, 1, 2]), 2);
  assert.equal(median([4, 1, 3, 2]), 2.5);
  assert.ok(Number.isNaN(median([])));
  assert.equal(quantile([5, 1, 4, 2, 3], 0.99), 5);
  assert.equal(quantile([5, 1, 4, 2, 3], 0.5), 3);
  assert.equal(quantile([...Array(100).keys()], 0.99), 98);

  const plan = interleavedPlan(["bare", "bridge"], 5, 2);
  // bridge takes twice as long as bare, except one disturbed round where everything is slow
  // and one where only the bridge is: the median ignores the outliers.
  const times = plan.map(({ round, kind }) => {
    const slow = round === 2 ? 10 : 1;
    const base = kind === "bare" ? 100 : 200;
    return base * slow * (round === 4 && kind === "bridge" ? 3 : 1);
  });
  const s = summarize(plan, times, "bridge", "bare");
  assert.equal(s.ratio, 2);
  assert.equal(s.low, 2);
  assert.equal(s.high, 6);
  assert.equal(s.rounds, 5);
  assert.equal(s.base, 100);
  assert.equal(formatRatio(s), "2.00x (2.00-6.00 over 5 rounds)");
  assert.throws(() => summarize(plan, times.slice(1), "bridge", "bare"));
});

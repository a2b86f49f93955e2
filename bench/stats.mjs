// Interleaved measurement: what is compared runs in alternating blocks inside every round,
// so that a machine that speeds up or slows down affects both sides alike; the result is the
// median over rounds of the per-round ratio, with the spread of those ratios.

/**
 * The order of the blocks: in each round, every kind runs `blocks` times, the kinds
 * alternating and the direction reversing from one turn to the next (A B, B A, A B, ...), and
 * each round starting from the next kind.
 */
export function interleavedPlan(kinds, rounds, blocks) {
  const plan = [];
  for (let round = 0; round < rounds; round++) {
    const order = kinds.map((_, i) => kinds[(i + round) % kinds.length]);
    for (let turn = 0; turn < blocks; turn++) {
      const sequence = turn % 2 === 0 ? order : [...order].reverse();
      for (const kind of sequence) plan.push({ round, kind });
    }
  }
  return plan;
}

export function median(xs) {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

/** The p-quantile (0..1) of a sample, nearest rank. */
export function quantile(xs, p) {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(p * s.length) - 1))];
}

/**
 * Per round, the mean time of `of` over the mean time of `base` (times[i] belongs to plan[i]);
 * the median of those ratios, their smallest and largest, and the median per-round means.
 */
export function summarize(plan, times, of, base) {
  if (plan.length !== times.length) throw new Error("one time per planned block");
  const rounds = new Map();
  plan.forEach(({ round, kind }, i) => {
    if (!rounds.has(round)) rounds.set(round, new Map());
    const byKind = rounds.get(round);
    if (!byKind.has(kind)) byKind.set(kind, []);
    byKind.get(kind).push(times[i]);
  });
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const ratios = [];
  const ofMeans = [];
  const baseMeans = [];
  for (const byKind of rounds.values()) {
    const o = mean(byKind.get(of));
    const b = mean(byKind.get(base));
    ofMeans.push(o);
    baseMeans.push(b);
    ratios.push(o / b);
  }
  return {
    ratio: median(ratios),
    low: Math.min(...ratios),
    high: Math.max(...ratios),
    rounds: ratios.length,
    of: median(ofMeans),
    base: median(baseMeans),
  };
}

/** "1.04x (0.98-1.09 over 9 rounds)" */
export function formatRatio(s, digits = 2) {
  return `${s.ratio.toFixed(digits)}x (${s.low.toFixed(digits)}-${s.high.toFixed(digits)} over ${s.rounds} rounds)`;
}

// The ordinary answer of the real-app benches (markdown-memory.mjs, markdown-frames.mjs): sections of headings, prose with marks and links, lists, a table, code and
// formulas, repeated to the size asked.
export function answer(bytes) {
  const sections = [];
  for (let i = 0; sections.join("\n\n").length < bytes; i++) {
    sections.push(
      [
        `## Part ${i}: what to check`,
        `The **first** thing to read is the *log* of run ${i}; see [the guide](https://example.org/guide/${i}) and the note below. ` +
          `A value of $x_${i} = \\frac{a}{b}$ means the ratio held, and \`retry=${i}\` was set.`,
        `- Open the settings and find **Network**\n- Set the address to \`10.0.${i % 255}.1\`\n- Save, then restart the service`,
        `| key | value |\n|---|---|\n| runs | ${i} |\n| state | *ok* |`,
        "```python\n" + `def check_${i}(value):\n    return value * ${i} + 1\n` + "```",
        `$$\n\\sum_{k=0}^{${i}} k^2 = \\frac{n(n+1)(2n+1)}{6}\n$$`,
      ].join("\n\n"),
    );
  }
  return sections.join("\n\n");
}

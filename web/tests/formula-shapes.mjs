// Formulas of the shapes the typesetter stacks, moves and clips parts for: a fixed set naming each
// construct once, and formulas made at random from the same constructs nested in one another (a
// seed gives the same ones again). Shared by the unit tests and the real-app suite, which compares
// each formula's boxes drawn by the page with those the typesetter's own drawing gives.

/** Each construct once: [source, display]. */
export const FORMULA_CONSTRUCTS = [
  ["x^2 + y_1 + z_{i,j}^{2k}", false],
  ["\\frac{a^2}{b_1} + \\dfrac{1}{1 + \\frac{1}{x}} + \\tfrac12 + \\binom{n}{k}", false],
  ["\\sqrt{x} + \\sqrt[3]{1 + \\sqrt{y}} + \\sqrt{\\frac{a}{b}}", false],
  ["\\sum_{i=0}^{n} i^2 = \\prod_{p} \\int_a^b f(x)\\,dx + \\lim_{x \\to 0} \\frac{\\sin x}{x}", true],
  ["\\sum_{i=0}^{n} i + \\int_0^1 x\\,dx + \\bigcup_{k} A_k", false],
  ["\\left( \\frac{a}{b} \\right) \\left\\{ x \\middle| x > 0 \\right\\} \\bigl( \\Big[ \\bigg\\{ \\Bigg\\langle", false],
  ["\\hat{a} \\vec{v} \\tilde{x} \\bar{y} \\dot{z} \\widehat{abc} \\widetilde{xyz} \\overline{a+b} \\underline{c}", false],
  ["\\overbrace{a + b + c}^{n} \\underbrace{x + y}_{m} \\overrightarrow{AB} \\overleftarrow{CD} \\overleftrightarrow{EF}", true],
  ["A \\xrightarrow{f} B \\xleftarrow[g]{h} C \\xRightarrow{} D \\xleftrightarrow{a} E \\xhookrightarrow{b} F", true],
  ["\\overset{!}{=} \\underset{x}{\\max} \\stackrel{\\text{def}}{=} a \\atop b", false],
  ["\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix} \\begin{bmatrix} 1 & 0 & 0 \\\\ 0 & 1 & 0 \\end{bmatrix} \\begin{vmatrix} x \\end{vmatrix}", true],
  ["f(x) = \\begin{cases} 1 & x > 0 \\\\ 0 & \\text{otherwise} \\end{cases}", true],
  ["\\begin{aligned} a &= b + c \\\\ &= d \\end{aligned}", true],
  ["\\begin{array}{c|l} 1 & x \\\\ \\hline 2 & y \\end{array}", true],
  ["\\cancel{x} \\bcancel{y} \\xcancel{z} \\boxed{E = mc^2} \\fbox{box} \\colorbox{yellow}{$a$} \\fcolorbox{red}{white}{$b$}", false],
  ["a \\not= b \\neq c \\not\\in D \\mathrlap{/}x \\mathllap{=}y \\mathclap{\\sum}", false],
  ["\\smash{\\frac{a}{b}} \\raisebox{0.5em}{$x$} \\phantom{xyz} \\vphantom{X} \\hphantom{y}", false],
  ["\\operatorname{Var}(X) = \\mathbb{E}[X^2] - \\mathbb{E}[X]^2 \\quad \\text{for all } x \\in \\mathbb{R}", false],
  ["E = mc^2 \\tag{1}", true],
  ["a = b \\tag*{(A)}", true],
  ["\\displaystyle\\sum_{k=1}^{\\infty} \\frac{1}{k^2} \\textstyle\\sum_k \\scriptstyle x \\scriptscriptstyle y", false],
  ["\\rule{1em}{0.5em} \\rule[-0.2em]{2em}{0.1em} \\kern1em \\hspace{2em} \\mkern3mu", false],
  ["\\begin{CD} A @>a>> B \\\\ @VbVV @AAcA \\\\ C @= D \\end{CD}", true],
  ["\\huge x \\Large y \\small z \\tiny w", false],
  ["e^{i\\pi} + 1 = 0 \\qquad x^{y^{z^{w}}} \\qquad a_{b_{c_{d}}}", true],
  ["\\left. \\frac{df}{dx} \\right|_{x=0} \\quad \\left\\lVert v \\right\\rVert_2", false],
  ["{}_{n}C_{k} \\; {}^{14}_{6}\\mathrm{C} \\; \\sideset{}{'}\\sum_{n}", true],
  ["\\underbrace{\\overbrace{a+b}^{x} + c}_{y} \\overgroup{AB} \\undergroup{CD} \\utilde{xy}", true],
  ["\\begin{matrix} \\ddots & \\vdots \\\\ \\cdots & \\iddots \\end{matrix} \\begin{smallmatrix} a & b \\\\ c & d \\end{smallmatrix}", false],
  ["\\sqrt{\\sqrt{\\sqrt{\\sqrt{x}}}} \\frac{\\frac{\\frac{a}{b}}{c}}{d}", true],
  ["\\text{\\textbf{bold} and \\textit{italic} with $x^2$ inside}", false],
];

/** Formulas made of stacks alone (fractions, scripts, limits, matrices), as ordinary answers hold them. */
export const STACKED_FORMULAS = [
  ["x_1 = \\frac{a}{b}", false],
  ["\\sum_{k=0}^{12} k^2 = \\frac{n(n+1)(2n+1)}{6}", true],
  ["\\binom{n}{k} p^k (1-p)^{n-k} + \\lim_{n \\to \\infty} a_n + \\max_{i} x_i^{2}", false],
  ["\\begin{pmatrix} a_{11} & a_{12} \\\\ a_{21} & a_{22} \\end{pmatrix} \\begin{cases} x^2 & x > 0 \\\\ 0 & \\text{else} \\end{cases}", true],
  ["\\overset{a}{\\underset{b}{=}} \\quad \\frac{\\frac{1}{x^2}}{y_{i,j}} \\quad \\prod_{p \\in P} p", true],
  ["x", false],
];

// A small seeded generator (mulberry32): the same seed, the same formulas.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const ATOMS = ["x", "y", "2", "n", "\\alpha", "\\pi", "\\infty", "ab", "f(x)", "\\sin\\theta", "X_0"];

/** `count` formulas made at random from the constructs above, nested at most `depth` deep. */
export function randomFormulas(seed, count, depth = 3) {
  const next = random(seed);
  const pick = (list) => list[Math.floor(next() * list.length)];
  const e = (d) => {
    if (d <= 0 || next() < 0.25) return pick(ATOMS);
    const a = () => e(d - 1);
    const forms = [
      () => `${a()} + ${a()}`,
      () => `{${a()}}^{${a()}}`,
      () => `{${a()}}_{${a()}}`,
      () => `{${a()}}_{${a()}}^{${a()}}`,
      () => `\\frac{${a()}}{${a()}}`,
      () => `\\dfrac{${a()}}{${a()}}`,
      () => `\\binom{${a()}}{${a()}}`,
      () => `\\sqrt{${a()}}`,
      () => `\\sqrt[${pick(["3", "n"])}]{${a()}}`,
      () => `\\sum_{${a()}}^{${a()}} ${a()}`,
      () => `\\int_{${a()}}^{${a()}} ${a()}`,
      () => `\\lim_{${a()} \\to 0} ${a()}`,
      () => `\\left( ${a()} \\right)`,
      () => `\\left\\{ ${a()} \\middle| ${a()} \\right\\}`,
      () => `\\hat{${a()}}`,
      () => `\\widehat{${a()}}`,
      () => `\\overline{${a()}}`,
      () => `\\underline{${a()}}`,
      () => `\\vec{${a()}}`,
      () => `\\overbrace{${a()}}^{${a()}}`,
      () => `\\underbrace{${a()}}_{${a()}}`,
      () => `\\xrightarrow{${a()}}`,
      () => `\\overset{${a()}}{${a()}}`,
      () => `\\underset{${a()}}{${a()}}`,
      () => `\\begin{pmatrix} ${a()} & ${a()} \\\\ ${a()} & ${a()} \\end{pmatrix}`,
      () => `\\begin{cases} ${a()} & ${a()} \\\\ ${a()} & ${a()} \\end{cases}`,
      () => `\\cancel{${a()}}`,
      () => `\\boxed{${a()}}`,
      () => `\\colorbox{yellow}{$${a()}$}`,
      () => `\\mathrlap{${a()}}${a()}`,
      () => `\\smash{${a()}}`,
      () => `\\raisebox{0.3em}{$${a()}$}`,
      () => `\\operatorname{g}(${a()})`,
      () => `\\text{and } ${a()}`,
      () => `\\Big( ${a()} \\Big)`,
      () => `\\not= ${a()}`,
    ];
    return pick(forms)();
  };
  return Array.from({ length: count }, () => {
    const display = next() < 0.4;
    const tag = display && next() < 0.15 ? " \\tag{2}" : "";
    return [`${e(depth)}${tag}`, display];
  });
}

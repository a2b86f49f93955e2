// Mermaid diagrams of an answer. The diagram library is loaded as its own script on the first
// diagram and initialised again only when the page's theme changed since the last render; a
// drawn diagram is drawn again in the new colours when the theme changes.
//
// The library lays a diagram out on the page's thread in one go: a diagram larger than the
// bounds below stays its code, diagrams are drawn one at a time with a frame between them, and an
// answer's diagrams stop being drawn once they have taken the answer's drawing time (the rest
// stay code). A drawing is kept by its source and theme, so a diagram drawn again (its answer
// scrolled back into view, its thread opened again) shows at once. Images in a diagram's labels
// are dropped, as an answer's are.
import { createContext, useContext, useEffect, useId, useState, type ReactNode } from "react";
import { usePageTheme } from "../../shell/theme";

type MermaidApi = (typeof import("mermaid"))["default"];

let library: Promise<MermaidApi> | null = null;
let initialisedTheme: "dark" | "neutral" | null = null;

function loadMermaid(): Promise<MermaidApi> {
  library ??= import("mermaid").then((m) => m.default);
  library.catch(() => {
    library = null;
  });
  return library;
}

export const MERMAID_DEBOUNCE_MS = 160;
/** Diagrams over these are shown as their code: the statements, edges and participants laid out. */
export const MAX_DIAGRAM_STATEMENTS = 80;
export const MAX_DIAGRAM_EDGES = 30;
export const MAX_DIAGRAM_PARTICIPANTS = 16;
export const MAX_DIAGRAM_CHARS = 6_000;
/** The diagrams of one answer drawn at most, and the drawing time they may take together. */
export const MAX_ANSWER_DIAGRAMS = 20;
export const ANSWER_DIAGRAM_MS = 4_000;

const EDGE = /<?(?:-{2,}|={2,}|-\.+-?|~~~)[ox>]?|--[ox]/g;
const ARROW = /-[-)x]?>>?|--[x)]/g;

/** Whether a diagram's source is within the bounds of what is drawn. */
export function drawableDiagram(source: string): boolean {
  if (source.length > MAX_DIAGRAM_CHARS) return false;
  // statements: lines, and several to a line where ";" parts them
  const statements = source.split(/[\n;]/).filter((s) => s.trim() !== "");
  if (statements.length > MAX_DIAGRAM_STATEMENTS) return false;
  const kind = statements[0]?.trim().split(/\s/)[0] ?? "";
  if (kind === "sequenceDiagram") {
    const named = new Set<string>();
    for (const s of statements.slice(1)) {
      const t = s.trim();
      const declared = /^(?:participant|actor)\s+(\S+)/.exec(t);
      if (declared) named.add(declared[1]);
      const message = /^([^-\s]+)\s*-[-)x]?>>?\+?-?\s*([^:\s]+)\s*:/.exec(t);
      if (message) {
        named.add(message[1]);
        named.add(message[2]);
      }
    }
    const messages = statements.reduce((n, s) => n + (s.match(ARROW)?.length ?? 0), 0);
    return named.size <= MAX_DIAGRAM_PARTICIPANTS && messages <= MAX_DIAGRAM_STATEMENTS;
  }
  // edges written several to a statement count as several
  const edges = statements.reduce((n, s) => n + (s.match(EDGE)?.length ?? 0), 0);
  return edges <= MAX_DIAGRAM_EDGES;
}

/** What one answer's diagrams have taken: counted by every diagram of the answer. */
export interface DiagramBudget {
  drawn: number;
  ms: number;
}

/** The answer's diagram budget (none: a text drawn on its own, without a limit). */
export const DiagramBudgetContext = createContext<DiagramBudget | null>(null);

const spent = (budget: DiagramBudget | null) => budget !== null && (budget.drawn >= MAX_ANSWER_DIAGRAMS || budget.ms >= ANSWER_DIAGRAM_MS);

// a frame between two diagrams: the page paints and answers the user between them
const frameBetween = () =>
  new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(resolve, 0));
    else setTimeout(resolve, 0);
  });

const KEPT_DRAWINGS = 64;
const drawings = new Map<string, string>();
const drawingKey = (text: string, theme: string) => `${theme}\u0000${text}`;

/** Forgets the kept drawings (tests). */
export function forgetDrawings() {
  drawings.clear();
}

// one diagram at a time: each waits for the one before it
let queue: Promise<unknown> = Promise.resolve();

/** The SVG text of a diagram; throws when the source is not a diagram. */
export async function renderMermaid(id: string, source: string): Promise<string> {
  const mermaid = await loadMermaid();
  const theme = document.documentElement.classList.contains("dark") ? "dark" : "neutral";
  if (theme !== initialisedTheme) {
    mermaid.initialize({ startOnLoad: false, securityLevel: "strict", theme });
    initialisedTheme = theme;
  }
  try {
    // parse first: an invalid source then leaves no error drawing behind in the page
    await mermaid.parse(source);
    const { svg } = await mermaid.render(id, source);
    return await sanitizeSvg(svg);
  } finally {
    document.getElementById(id)?.remove();
    document.getElementById(`d${id}`)?.remove();
  }
}

// The drawing goes into the page as markup: keep only SVG and the HTML of its labels.
async function sanitizeSvg(svg: string): Promise<string> {
  const { default: DOMPurify } = await import("dompurify");
  return DOMPurify.sanitize(svg, {
    USE_PROFILES: { svg: true, svgFilters: true, html: true },
    ADD_TAGS: ["foreignObject"],
    HTML_INTEGRATION_POINTS: { foreignobject: true },
    // nothing in a drawing may fetch from elsewhere
    FORBID_TAGS: ["img", "image", "picture", "source", "video", "audio", "iframe", "object", "embed"],
  });
}

/** A diagram drawn once its source has stayed unchanged for a moment; until then, and on failure, its code. */
export function MermaidDiagram({ source, fallback }: { source: string; fallback: ReactNode }) {
  const reactId = useId();
  const text = source.replace(/\n$/, "").trim();
  const theme = usePageTheme();
  const budget = useContext(DiagramBudgetContext);
  const drawable = drawableDiagram(text);
  const [drawn, setDrawn] = useState<{ text: string; theme: string; svg: string } | null>(() => {
    const svg = drawings.get(drawingKey(text, theme));
    return svg === undefined ? null : { text, theme, svg };
  });

  useEffect(() => {
    if (!text || !drawable) return;
    if (drawings.has(drawingKey(text, theme))) return;
    let current = true;
    const timer = setTimeout(() => {
      const id = `orvik-mmd-${reactId.replace(/:/g, "")}-${Date.now().toString(36)}`;
      const turn = queue.then(async () => {
        if (!current || spent(budget)) throw new Error("not drawn");
        const started = performance.now();
        try {
          return await renderMermaid(id, text);
        } finally {
          if (budget) {
            budget.drawn += 1;
            budget.ms += performance.now() - started;
          }
        }
      });
      queue = turn.catch(() => undefined).then(frameBetween);
      turn.then(
        (svg) => {
          drawings.set(drawingKey(text, theme), svg);
          if (drawings.size > KEPT_DRAWINGS) drawings.delete(drawings.keys().next().value!);
          if (current) setDrawn({ text, theme, svg });
        },
        () => {
          if (current) setDrawn(null);
        },
      );
    }, MERMAID_DEBOUNCE_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [text, theme, reactId, drawable, budget]);

  // after a theme change the old drawing stays until the new one is ready
  const kept = drawings.get(drawingKey(text, theme));
  const shown = drawn?.text === text && drawn.theme === theme ? drawn : kept !== undefined ? { text, theme, svg: kept } : drawn;
  if (text && drawable && shown?.text === text) {
    return (
      <div
        data-mermaid="ready"
        data-mermaid-theme={shown.theme}
        className="my-3 overflow-x-auto rounded-lg border border-border/60 bg-white p-4 first:mt-0 last:mb-0 dark:bg-muted [&_svg]:mx-auto"
        dangerouslySetInnerHTML={{ __html: shown.svg }}
      />
    );
  }
  return <div data-mermaid="pending">{fallback}</div>;
}

// Mermaid diagrams of an answer. The diagram library is loaded as its own script on the first
// diagram and initialised again only when the page's theme changed since the last render; a
// drawn diagram is drawn again in the new colours when the theme changes.
//
// The library lays a diagram out on the page's thread in one go: a diagram larger than the
// bounds below stays its code, the library is loaded and set up in tasks of their own while a
// diagram's source settles, diagrams are laid out one at a time, each at the start of a frame of
// its own, and an answer's diagrams stop being drawn once they have taken the answer's drawing
// time (the rest stay code); an answer shows at most its count of drawings at once. A drawing is
// kept by its source and theme, so a diagram drawn again (its answer scrolled back into view,
// its thread opened again) is not laid out again: it comes back as soon
// as a frame has room for its elements, a frame's share of drawings at a time. Images in a
// diagram's labels are dropped, as an answer's are.
import { createContext, useContext, useEffect, useId, useMemo, useState, type CSSProperties, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { usePageTheme } from "../../shell/theme";
import { cancelFrame, drew, mayPutBack, queueDraw, unfinishedBlock } from "./frames";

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
/** The diagrams of one answer drawn (and shown at once) at most, and the drawing time they may take together. */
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
  /** Diagrams laid out by the library, and the time that took. */
  drawn: number;
  ms: number;
  /** Diagrams holding a place for a drawing: one shown, or on its way back. */
  showing: number;
}

/** The answer's diagram budget (none: a text drawn on its own, without a limit). */
export const DiagramBudgetContext = createContext<DiagramBudget | null>(null);

const spent = (budget: DiagramBudget | null) => budget !== null && (budget.drawn >= MAX_ANSWER_DIAGRAMS || budget.ms >= ANSWER_DIAGRAM_MS);

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

// the start of a frame: one drawn, and the page's work for it done
const frameStart = () =>
  new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(resolve, 0));
    else setTimeout(resolve, 0);
  });

/**
 * What each element of a diagram's drawing costs to put in the page, in plain elements: its
 * shapes and the boxes of HTML its labels are, inside the SVG.
 */
export const DIAGRAM_WEIGHT = 3;
// as for any text: a node for each few characters (a drawing's style sheet among them)
const CHARS_PER_NODE = 4;

/** A diagram's drawing: its SVG, what it costs to put in the page, and its size as drawn. */
interface Drawing {
  svg: string;
  nodes: number;
  width: number | null;
  height: number | null;
}

/** What putting a drawing in the page costs, in plain elements: its elements and its texts. */
export function drawingNodes(svg: string): number {
  let nodes = DIAGRAM_WEIGHT * (svg.match(/<[a-zA-Z]/g)?.length ?? 0);
  for (const text of svg.match(/>[^<]*[^<\s][^<]*</g) ?? []) nodes += 1 + Math.floor((text.length - 2) / CHARS_PER_NODE);
  return nodes;
}

// The drawing's own size: its view box, shown at most as wide as its largest width.
function drawingOf(svg: string): Drawing {
  const open = /<svg\b[^>]*>/.exec(svg)?.[0] ?? "";
  const box = /\bviewBox="\s*[-\d.e]+[\s,]+[-\d.e]+[\s,]+([\d.e]+)[\s,]+([\d.e]+)\s*"/i.exec(open);
  const widest = /max-width:\s*([\d.]+)px/.exec(open);
  const width = Number(widest?.[1] ?? box?.[1]);
  const height = box ? (Number(box[2]) * width) / Number(box[1]) : NaN;
  const sized = Number.isFinite(width) && width > 0 && Number.isFinite(height) && height > 0;
  return { svg, nodes: drawingNodes(svg), width: sized ? width : null, height: sized ? height : null };
}

const KEPT_DRAWINGS = 64;
const drawings = new Map<string, Drawing>();
const drawingKey = (text: string, theme: string) => `${theme}\u0000${text}`;

/** Forgets the kept drawings (tests). */
export function forgetDrawings() {
  drawings.clear();
}

/** A kept drawing put in the page now, when this frame has room for its nodes. */
function putBack(drawing: Drawing): boolean {
  if (!mayPutBack(drawing.nodes)) return false;
  drew(drawing.nodes);
  return true;
}

// An answer shows at most its count of drawings at once, however they were made (laid out, the
// same diagram's reused, or put back from before): a diagram takes one of its answer's places to
// show one, and leaves it when it shows none or is gone.
interface Place {
  held: boolean;
}

function takePlace(budget: DiagramBudget | null, place: Place): boolean {
  if (!budget || place.held) return true;
  if (budget.showing >= MAX_ANSWER_DIAGRAMS) return false;
  budget.showing += 1;
  place.held = true;
  return true;
}

function leavePlace(budget: DiagramBudget | null, place: Place) {
  if (!budget || !place.held) return;
  budget.showing -= 1;
  place.held = false;
}

// One diagram at a time, each at the start of a frame of its own: the library lays a diagram
// out in one go, so a layout starts only once a frame has been drawn, and the next waits for
// the frame after it.
let queue: Promise<unknown> = Promise.resolve();

const libraryTheme = () => (document.documentElement.classList.contains("dark") ? "dark" : "neutral");

// The library's layout of boxes and arrows begins at the start of a frame of its own: a diagram
// is read and styled in one task, laid out in the next.
let layoutPaused = false;
function pauseBeforeLayout(mermaid: MermaidApi) {
  if (layoutPaused || typeof mermaid.registerLayoutLoaders !== "function") return;
  mermaid.registerLayoutLoaders([
    {
      name: "dagre",
      loader: async () => {
        const layout = await import("mermaid-dagre-layout");
        await frameStart();
        return layout;
      },
    },
  ]);
  layoutPaused = true;
}

// The library set up for the page's theme: errors thrown, never drawn (an invalid source
// leaves no error drawing behind in the page, and is not parsed twice to find that out).
async function readyMermaid(): Promise<MermaidApi> {
  const mermaid = await loadMermaid();
  pauseBeforeLayout(mermaid);
  const theme = libraryTheme();
  if (theme !== initialisedTheme) {
    mermaid.initialize({ startOnLoad: false, securityLevel: "strict", theme, suppressErrorRendering: true });
    initialisedTheme = theme;
  }
  return mermaid;
}

/**
 * Loads and sets up the library ahead of a diagram's layout, in tasks of their own (while the
 * diagram's source settles): the layout's task then holds the layout alone.
 */
export function prepareMermaid() {
  void loadMermaid()
    .then(nextTask)
    .then(readyMermaid)
    .catch(() => undefined);
  void import("dompurify").catch(() => undefined);
}

/**
 * The SVG text of a diagram; throws when the source is not a diagram. The drawing is cleaned
 * in a task after the layout's: the layout's task holds the library's work alone.
 */
export async function renderMermaid(id: string, source: string): Promise<string> {
  const mermaid = await readyMermaid();
  const host = layoutHost();
  let svg: string;
  try {
    ({ svg } = await mermaid.render(id, source, host));
  } finally {
    host.remove();
    document.getElementById(id)?.remove();
    document.getElementById(`d${id}`)?.remove();
  }
  await nextTask();
  return await sanitizeSvg(svg);
}

// Where a diagram is laid out: off the page's flow, unseen and contained, so measuring its
// labels lays out this box alone, and nothing of the page moves while a layout pauses. As wide
// as the page, as the page itself would be.
function layoutHost(): HTMLElement {
  const host = document.createElement("div");
  host.setAttribute("aria-hidden", "true");
  host.dataset.slot = "mermaid-layout";
  host.style.cssText = `position:fixed;left:0;top:0;width:${document.body.clientWidth}px;height:0;overflow:hidden;visibility:hidden;contain:strict;pointer-events:none`;
  document.body.append(host);
  return host;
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

/** What a diagram shows: the drawing of its text in a theme, or null where it could not be drawn. */
interface Shown {
  text: string;
  theme: string;
  drawing: Drawing | null;
}

const FRAME_CLASS = "my-3 overflow-x-auto rounded-lg border border-border/60 bg-white p-4 first:mt-0 last:mb-0 dark:bg-muted [&_svg]:mx-auto";

/**
 * A diagram drawn once its source has stayed unchanged for a moment; until then, and on failure,
 * its code. A drawing kept from before (a thread opened again) comes back at once when the
 * frame has room for its nodes, else in a coming frame, its place kept meanwhile.
 */
export function MermaidDiagram({ source, fallback }: { source: string; fallback: ReactNode }) {
  const reactId = useId();
  const text = useMemo(() => source.replace(/\n$/, "").trim(), [source]);
  const theme = usePageTheme();
  const budget = useContext(DiagramBudgetContext);
  const drawable = useMemo(() => text !== "" && drawableDiagram(text), [text]);
  const key = drawable ? drawingKey(text, theme) : null;
  const [place] = useState<Place>(() => ({ held: false }));
  const [shown, setShown] = useState<Shown | null>(() => {
    const kept = key === null ? undefined : drawings.get(key);
    return kept && takePlace(budget, place) && putBack(kept) ? { text, theme, drawing: kept } : null;
  });
  // a kept drawing that must wait for a frame with room leaves the answer unfinished from now on
  const [waitingFromStart] = useState(() => (key !== null && shown === null && place.held ? unfinishedBlock() : null));
  const shownKey = shown && drawingKey(shown.text, shown.theme);

  useEffect(() => {
    // (the wait, if any, is counted below from here on)
    waitingFromStart?.();
    if (key === null || shownKey === key) return;
    let current = true;
    // not drawn (past the answer's count of drawings, or not a diagram): its code, or the drawing
    // it shows in the other theme
    const refused = () => setShown((before) => (before?.text === text && before.drawing ? before : { text, theme, drawing: null }));
    const kept = drawings.get(key);
    if (kept) {
      // put back in the first frame with room for it (the answer is unfinished until then)
      const finish = unfinishedBlock();
      const attempt = (inFrame: boolean) => {
        if (!current) return;
        const placed = takePlace(budget, place);
        if (placed && !putBack(kept)) return queueDraw(later, kept.nodes);
        const done = () => {
          finish();
          if (placed) setShown({ text, theme, drawing: kept });
          else refused();
        };
        // in a coming frame, put in the page within that frame (not in a task after it, when
        // the engine may lay it out with the next frame's)
        if (inFrame) flushSync(done);
        else done();
      };
      const later = () => attempt(true);
      attempt(false);
      return () => {
        current = false;
        cancelFrame(later);
        finish();
      };
    }
    // the library made ready while the source settles
    prepareMermaid();
    const timer = setTimeout(() => {
      const id = `orvik-mmd-${reactId.replace(/:/g, "")}-${Date.now().toString(36)}`;
      const turn = queue.then(frameStart).then(async (): Promise<Drawing> => {
        if (!current || !takePlace(budget, place)) throw new Error("not drawn");
        // the same diagram drawn meanwhile (another of the answer's, or this one before)
        const before = drawings.get(key);
        if (before) return before;
        if (spent(budget)) throw new Error("not drawn");
        const started = performance.now();
        try {
          return drawingOf(await renderMermaid(id, text));
        } finally {
          if (budget) {
            budget.drawn += 1;
            budget.ms += performance.now() - started;
          }
        }
      });
      queue = turn.catch(() => undefined);
      turn.then(
        (drawing) => {
          drawings.delete(key);
          drawings.set(key, drawing);
          if (drawings.size > KEPT_DRAWINGS) drawings.delete(drawings.keys().next().value!);
          if (!current) return;
          drew(drawing.nodes);
          setShown({ text, theme, drawing });
        },
        () => {
          if (current) refused();
        },
      );
    }, MERMAID_DEBOUNCE_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [key, shownKey, text, theme, reactId, budget, place, waitingFromStart]);

  // after a theme change the old drawing stays until the new one is ready
  const drawing = key !== null && shown?.text === text ? shown.drawing : null;
  // a kept drawing on its way back
  const waiting = !drawing && key !== null && shownKey !== key && place.held ? drawings.get(key) : undefined;
  const holding = drawing !== null || waiting !== undefined;
  useEffect(() => {
    if (!holding) leavePlace(budget, place);
  }, [holding, budget, place]);
  useEffect(() => () => leavePlace(budget, place), [budget, place]);

  if (drawing) {
    return <div data-mermaid="ready" data-mermaid-theme={shown!.theme} className={FRAME_CLASS} dangerouslySetInnerHTML={{ __html: drawing.svg }} />;
  }
  if (waiting) {
    // its place, as large as it is drawn
    const box: CSSProperties = waiting.width
      ? { maxWidth: waiting.width, aspectRatio: `${waiting.width} / ${waiting.height}`, margin: "0 auto" }
      : { minHeight: "8rem" };
    return (
      <div data-mermaid="ready" data-mermaid-theme={theme} className={FRAME_CLASS}>
        <div data-slot="mermaid-pending" aria-hidden="true" style={box} />
      </div>
    );
  }
  return <div data-mermaid="pending">{fallback}</div>;
}

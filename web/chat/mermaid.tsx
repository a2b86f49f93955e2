// Mermaid diagrams of an answer. The diagram library is loaded as its own script on the first
// diagram and initialised again only when the page's theme changed since the last render; a
// drawn diagram is drawn again in the new colours when the theme changes.
import { useEffect, useId, useState, type ReactNode } from "react";
import { usePageTheme } from "../shell/theme";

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
  });
}

/** A diagram drawn once its source has stayed unchanged for a moment; until then, and on failure, its code. */
export function MermaidDiagram({ source, fallback }: { source: string; fallback: ReactNode }) {
  const reactId = useId();
  const text = source.replace(/\n$/, "").trim();
  const theme = usePageTheme();
  const [drawn, setDrawn] = useState<{ text: string; theme: string; svg: string } | null>(null);

  useEffect(() => {
    if (!text) return;
    let current = true;
    const timer = setTimeout(() => {
      const id = `orvik-mmd-${reactId.replace(/:/g, "")}-${Date.now().toString(36)}`;
      renderMermaid(id, text).then(
        (svg) => {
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
  }, [text, theme, reactId]);

  // after a theme change the old drawing stays until the new one is ready
  if (text && drawn?.text === text) {
    return (
      <div
        data-mermaid="ready"
        data-mermaid-theme={drawn.theme}
        className="my-3 overflow-x-auto rounded-lg border border-border/60 bg-white p-4 first:mt-0 last:mb-0 dark:bg-muted [&_svg]:mx-auto"
        dangerouslySetInnerHTML={{ __html: drawn.svg }}
      />
    );
  }
  return <div data-mermaid="pending">{fallback}</div>;
}

import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { elementOnlyReset } from "./scripts/element-only-reset";
import { holdsSettingsRead, replaceSettingsRead } from "./scripts/mermaid-config-copy";

const root = path.dirname(fileURLToPath(import.meta.url));
const inter = path.join(root, "node_modules/@fontsource/inter");
const plexMono = path.join(root, "node_modules/@fontsource/ibm-plex-mono");

// The test pages: the end-to-end page and the kit and Markdown galleries (see app/routes.tsx).
const testPages = ["app/e2e.tsx", "app/kit-gallery.tsx", "chat/markdown/gallery.tsx"].map((file) => path.join(root, file));

// Files served at fixed paths beside the hashed bundle: the mark, the favicon, the theme's
// start script and the interface and code fonts (taken from the installed font packages, not
// kept in git).
const staticFiles: Record<string, string> = {
  "orvik-mark.png": path.join(root, "assets/orvik-mark.png"),
  "favicon.png": path.join(root, "assets/orvik-mark.png"),
  "theme-boot.js": path.join(root, "assets/theme-boot.js"),
  "fonts/Symbol-Light.woff2": path.join(inter, "files/inter-latin-300-normal.woff2"),
  "fonts/Symbol-Medium.woff2": path.join(inter, "files/inter-latin-500-normal.woff2"),
  "fonts/LICENSE-Symbol.txt": path.join(inter, "LICENSE"),
  "fonts/Code-Regular.woff2": path.join(plexMono, "files/ibm-plex-mono-latin-400-normal.woff2"),
  "fonts/Code-SemiBold.woff2": path.join(plexMono, "files/ibm-plex-mono-latin-600-normal.woff2"),
  "fonts/LICENSE-Code.txt": path.join(plexMono, "LICENSE"),
};

function fixedFiles(): Plugin {
  return {
    name: "orvik-fixed-files",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const url = (req.url ?? "").split("?")[0].replace(/^\//, "");
        const file = staticFiles[url];
        if (!file) return next();
        const type = url.endsWith(".png")
          ? "image/png"
          : url.endsWith(".woff2")
            ? "font/woff2"
            : url.endsWith(".js")
              ? "text/javascript"
              : "text/plain";
        res.setHeader("Content-Type", type);
        res.end(readFileSync(file));
      });
    },
    generateBundle() {
      for (const [fileName, file] of Object.entries(staticFiles)) {
        this.emitFile({ type: "asset", fileName, source: readFileSync(file) });
      }
    },
  };
}

// KaTeX's style sheet offers each font as woff2, woff and ttf; the webview reads woff2, so the
// other two are left out of the build (and of the app's embedded assets).
function katexWoff2Only(): Plugin {
  return {
    name: "orvik-katex-woff2-only",
    enforce: "pre",
    transform(code, id) {
      if (!/[\\/]katex[\\/]dist[\\/]katex(\.min)?\.css$/.test(id)) return null;
      return code.replace(/,\s*url\([^)]*\.(?:woff|ttf)\)\s*format\("(?:woff|truetype)"\)/g, "");
    },
  };
}

// Tailwind's reset kept to the elements in the built style sheet (see scripts/element-only-reset.ts).
function elementOnlyResetPlugin(): Plugin {
  return {
    name: "orvik-element-only-reset",
    apply: "build",
    generateBundle(_, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== "asset" || !file.fileName.endsWith(".css")) continue;
        const css = typeof file.source === "string" ? file.source : new TextDecoder().decode(file.source);
        file.source = elementOnlyReset(css);
      }
    },
  };
}

// The diagram library's settings read, a copy without its slow path (see scripts/mermaid-config-copy.ts).
function mermaidSettingsCopy(): Plugin {
  let replaced = 0;
  return {
    name: "orvik-mermaid-settings-copy",
    apply: "build",
    transform(code, id) {
      if (!/[\\/]node_modules[\\/]mermaid[\\/]dist[\\/]/.test(id) || !holdsSettingsRead(code)) return null;
      replaced += 1;
      return { code: replaceSettingsRead(code), map: null };
    },
    buildEnd(error) {
      if (!error && replaced !== 1) this.error(`the diagram library's settings read was replaced ${replaced} times, not once: look at scripts/mermaid-config-copy.ts again`);
    },
  };
}

// The diagram library's dagre layout module, as its own loader imports it (the page pauses for a
// frame before a diagram's layout through a loader of its own; see chat/markdown/mermaid.tsx).
function mermaidDagreLayout(): string {
  const dir = path.join(root, "node_modules/mermaid/dist/chunks/mermaid.core");
  const files = readdirSync(dir).filter((name) => /^dagre-[A-Z0-9]+\.mjs$/.test(name));
  if (files.length !== 1) throw new Error(`the diagram library's dagre layout: ${files.length} modules found, not one`);
  return path.join(dir, files[0]);
}

function workerBuilds(): Plugin {
  // the entity decoder's page build decodes through the document
  const entities = path.join(root, "node_modules/decode-named-character-reference/index.js");
  return {
    name: "orvik-worker-builds",
    enforce: "pre",
    resolveId(source) {
      return source === "decode-named-character-reference" ? entities : null;
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [katexWoff2Only(), react(), tailwindcss(), fixedFiles(), elementOnlyResetPlugin(), mermaidSettingsCopy()],
  resolve: {
    alias: [
      // rehype-highlight falls back to lowlight's common language set when given none; the page
      // registers its own, so the fallback set is left out of the bundle.
      { find: /^lowlight$/, replacement: path.join(root, "chat/markdown/lowlight.ts") },
      { find: /^mermaid-dagre-layout$/, replacement: mermaidDagreLayout() },
      { find: "@", replacement: root },
    ],
  },
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  // The Markdown worker is a module, as the page's own scripts are. It has no document: the
  // packages that offer a build for workers are given that one.
  worker: { format: "es", plugins: () => [workerBuilds()] },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    target: "es2022",
    chunkSizeWarningLimit: 4096,
    // The test pages' chunks go in a folder of their own, which only a test build of the app
    // embeds (src/shell/page.cmake).
    rollupOptions: {
      output: {
        chunkFileNames: (chunk) =>
          chunk.facadeModuleId && testPages.some((page) => chunk.facadeModuleId === page)
            ? "assets/test/[name]-[hash].js"
            : "assets/[name]-[hash].js",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    restoreMocks: true,
    // Limits no busy machine reaches: a test that waits ends as soon as its wait is over.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});

import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

const root = path.dirname(fileURLToPath(import.meta.url));
const inter = path.join(root, "node_modules/@fontsource/inter");

// Files served at fixed paths beside the hashed bundle: the mark, the favicon
// and the interface fonts (taken from the installed font package, not kept in git).
const staticFiles: Record<string, string> = {
  "orvik-mark.png": path.join(root, "assets/orvik-mark.png"),
  "favicon.png": path.join(root, "assets/orvik-mark.png"),
  "fonts/Symbol-Light.woff2": path.join(inter, "files/inter-latin-300-normal.woff2"),
  "fonts/Symbol-Medium.woff2": path.join(inter, "files/inter-latin-500-normal.woff2"),
  "fonts/LICENSE-Symbol.txt": path.join(inter, "LICENSE"),
};

function fixedFiles(): Plugin {
  return {
    name: "orvik-fixed-files",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const url = (req.url ?? "").split("?")[0].replace(/^\//, "");
        const file = staticFiles[url];
        if (!file) return next();
        const type = url.endsWith(".png") ? "image/png" : url.endsWith(".woff2") ? "font/woff2" : "text/plain";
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

export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss(), fixedFiles()],
  resolve: { alias: { "@": root } },
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, assetsDir: "assets", target: "es2022", chunkSizeWarningLimit: 4096 },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    restoreMocks: true,
  },
});

// Lint of the page. Besides the usual TypeScript and React checks it holds the page's layout:
//   app/      the roof: entry, routes, gate, layout, pages; may import everything below it.
//   shell/    the floor: bridge, command layer, storage, theme, helpers, kit; imports no
//             feature folder and not app/.
//   features  box/, session/, chat/, skills/, console/: import the floor, and of each other only
//             the folders below them, as `features` lists, through the modules those offer.
//             Box is the lowest, then session, then chat, then console; skills stands beside
//             chat (it may import box and session; nothing but app/ imports it).
import js from "@eslint/js";
import globals from "globals";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import pluginQuery from "@tanstack/eslint-plugin-query";
import importPlugin from "eslint-plugin-import";

// Each feature folder: the feature folders below it that it may import, and what it offers
// the folders above it (paths inside it: the helpers the other screens are built on).
export const features = {
  box: { below: [], offers: ["api.ts", "address.ts"] },
  session: {
    below: ["box"],
    offers: ["api.ts", "auth-provider.tsx", "password-rules.tsx", "password-screens.tsx"],
  },
  chat: { below: ["box", "session"], offers: ["chat-context.tsx", "api.ts", "models.ts"] },
  skills: { below: ["box", "session"], offers: [] },
  console: { below: ["box", "session", "chat"], offers: [] },
};

// Every folder of the page: the roof, the floor, the features, and what is not page code.
export const pageFolders = ["app", "shell", ...Object.keys(features), "assets", "tests", "scripts"];

/**
 * The import zones of the layout. Throws when a feature's list names an unknown folder or
 * points up (a folder that, through its own lists, reaches back to the feature).
 */
export function layoutZones(table) {
  const names = Object.keys(table);
  const reaches = (from, to, seen = new Set()) =>
    table[from].below.some((b) => b === to || (!seen.has(b) && (seen.add(b), reaches(b, to, seen))));
  for (const [name, { below }] of Object.entries(table)) {
    for (const b of below) {
      if (!(b in table)) throw new Error(`features.${name} names an unknown folder: ${b}`);
      if (b === name || reaches(b, name)) throw new Error(`features.${name} points up: ${b}`);
    }
  }
  return [
    {
      target: "./shell",
      from: ["./app", ...names.map((f) => `./${f}`)],
      message: "web/shell is the floor: it imports no feature folder and not web/app.",
    },
    ...names.map((f) => ({
      target: `./${f}`,
      from: "./app",
      message: "Feature folders do not import web/app (the composition imports them).",
    })),
    ...names.flatMap((f) =>
      names
        .filter((other) => other !== f)
        .map((other) =>
          table[f].below.includes(other)
            ? {
                target: `./${f}`,
                from: `./${other}`,
                except: table[other].offers.map((p) => `./${p}`),
                message: `A feature folder imports a lower one only through what it offers (${other}: ${table[other].offers.join(", ") || "none"}).`,
              }
            : {
                target: `./${f}`,
                from: `./${other}`,
                message: `${f}/ does not import ${other}/: features import only the folders below them (${f}: ${table[f].below.join(", ") || "none"}).`,
              },
        ),
    ),
  ];
}

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "test-results/", "tests/lint-fixtures/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: { globals: { ...globals.browser } },
    plugins: { "react-hooks": reactHooks, import: importPlugin },
    settings: {
      "import/resolver": { typescript: { project: "./tsconfig.json" }, node: true },
      "import/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
    },
    rules: {
      ...reactHooks.configs.recommended.rules,
      "import/no-cycle": "error",
      "import/no-restricted-paths": ["error", { basePath: import.meta.dirname, zones: layoutZones(features) }],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    // Query keys are spelled once, beside each area's API wrappers (its api.ts).
    files: ["app/**", "shell/**", ...Object.keys(features).map((f) => `${f}/**`)],
    ignores: ["*/api.ts"],
    rules: {
      "no-restricted-syntax": [
        "error",
        {
          selector:
            "Property[key.name=/^(queryKey|mutationKey)$/] > ArrayExpression, Property[key.name=/^(queryKey|mutationKey)$/] > TSAsExpression > ArrayExpression",
          message: "Query keys live in the area's api.ts, with its queryOptions.",
        },
        {
          selector:
            "CallExpression[callee.property.name=/^(getQueryData|setQueryData|getQueryState|removeQueries|resetQueries|cancelQueries|fetchQuery|prefetchQuery|ensureQueryData)$/] > ArrayExpression.arguments:first-child",
          message: "Query keys live in the area's api.ts, with its queryOptions.",
        },
        {
          // (their rules match any element by its place among its siblings: with one on the page,
          // the engine restyles a whole thread each time a block is added to an answer)
          selector: "Literal[value=/(^|[\\s:])(space|divide)-[xy]\\b/], TemplateElement[value.raw=/(^|[\\s:])(space|divide)-[xy]\\b/]",
          message: "Space or divide a list's items with a class on its items (`[&>*+*]:border-t`, `[&>li+li]:mt-1`) or `gap-*`, not `space-*` or `divide-*`.",
        },
      ],
    },
  },
  {
    // A page folder the feature table does not list would escape every import rule above.
    files: ["*/**/*.{ts,tsx,js,jsx,mjs}"],
    ignores: [...pageFolders.map((f) => `${f}/**`), "dist/**", "node_modules/**", "test-results/**"],
    rules: {
      "no-restricted-syntax": [
        "error",
        {
          selector: "Program",
          message:
            "This folder is not in the page's layout: list it in `features` of web/eslint.config.js (with the folders it may import and what it offers), or move the file into a listed folder.",
        },
      ],
    },
  },
  ...pluginQuery.configs["flat/recommended"],
  {
    files: ["tests/**", "scripts/**", "*.config.{ts,js}", "eslint.config.js"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);

// Lint of the page. Besides the usual TypeScript and React checks it holds the page's layout:
//   app/      the roof: entry, routes, gate, layout, pages; may import everything below it.
//   shell/    the floor: bridge, command layer, storage, theme, helpers, kit; imports no
//             feature folder and not app/.
//   features  box/, session/, chat/, skills/, console/: import the floor, and of each other only
//             the modules listed in `shared` below (the helpers the other screens are built on).
import js from "@eslint/js";
import globals from "globals";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import pluginQuery from "@tanstack/eslint-plugin-query";
import importPlugin from "eslint-plugin-import";

const features = ["box", "session", "chat", "skills", "console"];

// What a feature folder offers the others, as paths inside it.
const shared = {
  box: ["api.ts", "address.ts"],
  session: ["api.ts", "auth-provider.tsx", "password-rules.tsx", "password-screens.tsx"],
  chat: ["chat-context.tsx", "api.ts", "models.ts"],
  skills: [],
  console: ["api.ts"],
};

const layoutZones = [
  {
    target: "./shell",
    from: ["./app", ...features.map((f) => `./${f}`)],
    message: "web/shell is the floor: it imports no feature folder and not web/app.",
  },
  ...features.map((f) => ({
    target: `./${f}`,
    from: "./app",
    message: "Feature folders do not import web/app (the composition imports them).",
  })),
  ...features.flatMap((f) =>
    features
      .filter((other) => other !== f)
      .map((other) => ({
        target: `./${f}`,
        from: `./${other}`,
        except: shared[other].map((p) => `./${p}`),
        message: `Feature folders import each other only through their shared modules (${other}: ${shared[other].join(", ") || "none"}).`,
      })),
  ),
];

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
      "import/no-restricted-paths": ["error", { basePath: import.meta.dirname, zones: layoutZones }],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    // Query keys are spelled once, beside each area's API wrappers (its api.ts).
    files: ["app/**", "shell/**", ...features.map((f) => `${f}/**`)],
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
      ],
    },
  },
  ...pluginQuery.configs["flat/recommended"],
  {
    files: ["tests/**", "scripts/**", "*.config.{ts,js}", "eslint.config.js"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);

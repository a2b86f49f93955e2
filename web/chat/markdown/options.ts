// The settings the Markdown renderer and the Markdown worker share: the highlighted languages and
// the typesetter's options.
import bash from "highlight.js/lib/languages/bash";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdown from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";

export const highlightLanguages = {
  javascript,
  typescript,
  python,
  bash,
  json,
  yaml,
  markdown,
  sql,
  rust,
  go,
  xml,
  css,
  diff,
};

// An invalid formula is shown as its source in the current text colour, never as an error.
export const katexOptions = { throwOnError: false, strict: false, errorColor: "currentColor" } as const;

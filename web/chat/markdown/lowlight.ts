// Stands in for the "lowlight" package in the build (see vite.config.ts): the highlighter
// itself, without the language sets it offers; the Markdown renderer registers its own.
import type { LanguageFn } from "lowlight";
export { createLowlight } from "../../node_modules/lowlight/lib/index.js";

export const common: Record<string, LanguageFn> = {};
export const all: Record<string, LanguageFn> = {};

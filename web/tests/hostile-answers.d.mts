export function nestedList(depth: number): string;
export function longTable(rows: number): string;
export function manyFormulas(count: number, perLine?: number): string;
export function nestedMarks(depth: number, mark?: string): string;
export function flowchart(edges: number): string;
export function wideTable(columns: number, rows: number): string;
export function base64Run(length: number): string;
export const HOSTILE_ANSWERS: Record<string, () => string>;

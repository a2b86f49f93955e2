/** A formula's source and whether it is displayed. */
export type FormulaShape = [source: string, display: boolean];
export const FORMULA_CONSTRUCTS: FormulaShape[];
export const STACKED_FORMULAS: FormulaShape[];
export function randomFormulas(seed: number, count: number, depth?: number): FormulaShape[];

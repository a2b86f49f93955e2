export const ORDINARY_ANSWERS: Record<string, string>;
export const SOURCES: { url: string; title: string; index: number }[];

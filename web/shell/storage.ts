// Local storage behind a guard: a failing or unreadable store reads as the default.

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // dropped
  }
}

export function removeStorage(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // dropped
  }
}

/** Parsed JSON of a stored item, or the fallback when missing, unreadable or not JSON. */
export function readStorageJson<T>(key: string, fallback: T): T {
  const text = readStorage(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

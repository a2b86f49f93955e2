// Addresses that signed in on this device, per box, newest first.
import { readStorageJson, writeStorage } from "../shell/storage";

export const REMEMBERED_ACCOUNTS_KEY = "orvik.rememberedAccounts.v1";
export const MAX_REMEMBERED_ACCOUNTS = 5;

export interface RememberedAccount {
  email: string;
  lastUsedAt: number;
}

type Store = Record<string, RememberedAccount[]>;

/** An address the box can be asked about: no blanks, one "@", a dot after it. */
export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** "Box.Local", 443 -> "box.local:443". */
export function rememberedAccountKey(host: string, port: number): string {
  return `${host.trim().toLowerCase()}:${port}`;
}

const normalise = (email: string) => email.trim().toLowerCase();

function readStore(): Store {
  const value = readStorageJson<unknown>(REMEMBERED_ACCOUNTS_KEY, null);
  if (typeof value !== "object" || value === null || Array.isArray(value)) return {};
  return value as Store;
}

function writeStore(store: Store): void {
  writeStorage(REMEMBERED_ACCOUNTS_KEY, JSON.stringify(store));
}

function accountsOf(store: Store, boxKey: string): RememberedAccount[] {
  const list = Object.prototype.hasOwnProperty.call(store, boxKey) ? store[boxKey] : undefined;
  if (!Array.isArray(list)) return [];
  return list.filter(
    (a): a is RememberedAccount =>
      typeof a === "object" && a !== null && typeof a.email === "string" && typeof a.lastUsedAt === "number",
  );
}

/** The box's remembered accounts, newest first. */
export function listRememberedAccounts(boxKey: string): RememberedAccount[] {
  return [...accountsOf(readStore(), boxKey)].sort((a, b) => b.lastUsedAt - a.lastUsedAt);
}

/** Puts the address first (once), keeps the five newest; an unusable key or address stores nothing. */
export function rememberAccount(boxKey: string, email: string, now: number = Date.now()): RememberedAccount[] {
  const address = normalise(email);
  if (boxKey === "" || !EMAIL_PATTERN.test(address)) return listRememberedAccounts(boxKey);
  const store = readStore();
  const rest = listRememberedAccounts(boxKey).filter((a) => a.email !== address);
  const list = [{ email: address, lastUsedAt: now }, ...rest].slice(0, MAX_REMEMBERED_ACCOUNTS);
  writeStore({ ...store, [boxKey]: list });
  return list;
}

export function forgetRememberedAccount(boxKey: string, email: string): RememberedAccount[] {
  const address = normalise(email);
  const store = readStore();
  const list = accountsOf(store, boxKey).filter((a) => a.email !== address);
  const next: Store = { ...store };
  if (list.length === 0) delete next[boxKey];
  else next[boxKey] = list;
  writeStore(next);
  return listRememberedAccounts(boxKey);
}

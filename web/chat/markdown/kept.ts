/**
 * Values kept by key within a total size (each value's size given as it is set): the least
 * recently used go first, and the last one set always stays.
 */
export class Kept<V> {
  private map = new Map<string, [V, number]>();
  private total = 0;
  constructor(private readonly size: number) {}
  get(key: string): V | undefined {
    const v = this.map.get(key);
    if (v === undefined) return undefined;
    this.map.delete(key);
    this.map.set(key, v);
    return v[0];
  }
  /** The total size of the values kept. */
  get held(): number {
    return this.total;
  }
  has(key: string): boolean {
    return this.map.has(key);
  }
  set(key: string, v: V, size: number) {
    const old = this.map.get(key);
    if (old) this.total -= old[1];
    this.map.delete(key);
    this.map.set(key, [v, size]);
    this.total += size;
    for (const [k, [, s]] of this.map) {
      if (this.total <= this.size || this.map.size === 1) break;
      this.map.delete(k);
      this.total -= s;
    }
  }
  clear() {
    this.map.clear();
    this.total = 0;
  }
}

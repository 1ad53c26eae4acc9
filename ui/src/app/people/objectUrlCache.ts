/**
 * Object URLs of decrypted pictures, shared by every view that shows the same
 * picture. Bounded: the least recently used entries are revoked once the
 * limits are passed, but never one that a mounted view still holds.
 */
export interface CacheLimits {
  entries: number;
  bytes?: number;
}

interface Entry {
  promise: Promise<string>;
  url: string | null;
  size: number;
  holders: number;
}

export interface Hold {
  url: Promise<string>;
  release: () => void;
}

export class ObjectUrlCache {
  private readonly entries = new Map<string, Entry>();
  private readonly limits: CacheLimits;

  constructor(limits: CacheLimits) {
    this.limits = limits;
  }

  /** The URL of key, loading the blob once; the view calls release when it stops showing it. */
  hold(key: string, load: () => Promise<Blob>): Hold {
    let entry = this.entries.get(key);
    if (entry) {
      // Most recently used last.
      this.entries.delete(key);
      this.entries.set(key, entry);
    } else {
      entry = this.start(key, load);
    }
    entry.holders++;
    const held = entry;
    let released = false;
    return {
      url: held.promise,
      release: () => {
        if (released) return;
        released = true;
        held.holders--;
        if (this.entries.get(key) !== held) {
          if (held.holders === 0 && held.url) URL.revokeObjectURL(held.url);
          return;
        }
        this.evict();
      },
    };
  }

  /** Drops every entry; a URL still shown is revoked when its last view lets go. */
  clear(): void {
    for (const entry of this.entries.values()) {
      if (entry.holders === 0 && entry.url) URL.revokeObjectURL(entry.url);
    }
    this.entries.clear();
  }

  get size(): number {
    return this.entries.size;
  }

  private start(key: string, load: () => Promise<Blob>): Entry {
    const entry: Entry = { promise: Promise.resolve(''), url: null, size: 0, holders: 0 };
    entry.promise = load().then(
      (blob) => {
        const url = URL.createObjectURL(blob);
        if (this.entries.get(key) !== entry && entry.holders === 0) {
          // Cleared while loading and nobody waits for it any more.
          URL.revokeObjectURL(url);
          return url;
        }
        entry.url = url;
        entry.size = blob.size;
        this.evict();
        return url;
      },
      (error: unknown) => {
        if (this.entries.get(key) === entry) this.entries.delete(key);
        throw error;
      },
    );
    this.entries.set(key, entry);
    return entry;
  }

  private totalBytes(): number {
    let total = 0;
    for (const entry of this.entries.values()) total += entry.size;
    return total;
  }

  private overLimit(): boolean {
    if (this.entries.size > this.limits.entries) return true;
    return this.limits.bytes !== undefined && this.totalBytes() > this.limits.bytes;
  }

  private evict(): void {
    for (const [key, entry] of this.entries) {
      if (!this.overLimit()) return;
      if (entry.holders > 0 || !entry.url) continue;
      this.entries.delete(key);
      URL.revokeObjectURL(entry.url);
    }
  }
}

import type { ChatMessage } from './records';

/** Messages per block: the list draws, measures and skips whole blocks, and a change re-renders its block only. */
export const blockSize = 10;
/** Rows are drawn this far beyond each edge of the view, so a frame's scroll never uncovers an undrawn stretch. */
export const overscanPx = 1200;
/** A row's height before any row was measured. */
export const defaultRowPx = 56;

export const blockOf = (index: number) => Math.floor(index / blockSize);
export const blockCount = (messages: number) => Math.ceil(messages / blockSize);

/**
 * Measured row heights, per message: an undrawn stretch of the list is as
 * tall as its rows were when last drawn, or as the average row before that.
 */
export class RowHeights {
  private readonly byId = new Map<string, number>();
  private total = 0;
  // Block heights are summed again only once the list or a measurement has changed.
  private summed: { messages: readonly ChatMessage[]; px: Float64Array } | null = null;

  of(id: string): number {
    return this.byId.get(id) ?? this.estimate();
  }

  estimate(): number {
    return this.byId.size === 0 ? defaultRowPx : this.total / this.byId.size;
  }

  set(id: string, px: number) {
    if (this.byId.get(id) === px) return;
    this.total += px - (this.byId.get(id) ?? 0);
    this.byId.set(id, px);
    this.summed = null;
  }

  clear() {
    this.byId.clear();
    this.total = 0;
    this.summed = null;
  }

  /** Each block's height, in block order. */
  blocks(messages: readonly ChatMessage[]): Float64Array {
    if (this.summed?.messages === messages) return this.summed.px;
    const px = new Float64Array(blockCount(messages.length));
    messages.forEach((m, i) => (px[blockOf(i)] += this.of(m.id)));
    this.summed = { messages, px };
    return px;
  }
}

/**
 * The first and last blocks that meet the band from top to bottom, both
 * measured from the first row's top. A band past either end gives the block
 * at that end; an empty list gives [0, -1].
 */
export function blocksMeeting(messages: readonly ChatMessage[], heights: RowHeights, top: number, bottom: number): [number, number] {
  const px = heights.blocks(messages);
  const count = px.length;
  let first = -1;
  let last = -1;
  let y = 0;
  for (let block = 0; block < count && y < bottom; block++) {
    y += px[block];
    if (y > top) {
      if (first < 0) first = block;
      last = block;
    }
  }
  if (count === 0) return [0, -1];
  if (first < 0) return bottom <= 0 ? [0, 0] : [count - 1, count - 1];
  return [first, last];
}

export type Slice =
  | { kind: 'block'; block: number; start: number; end: number }
  | { kind: 'gap'; block: number; height: number };

/** The list as drawn blocks and, between them, one spacer per undrawn stretch as tall as its rows. */
export function slices(messages: readonly ChatMessage[], heights: RowHeights, drawn: (block: number) => boolean): Slice[] {
  const out: Slice[] = [];
  const px = heights.blocks(messages);
  for (let block = 0; block < px.length; block++) {
    if (drawn(block)) {
      out.push({ kind: 'block', block, start: block * blockSize, end: Math.min(messages.length, (block + 1) * blockSize) });
      continue;
    }
    const previous = out[out.length - 1];
    if (previous?.kind === 'gap') previous.height += px[block];
    else out.push({ kind: 'gap', block, height: px[block] });
  }
  return out;
}

import { startsWithMessages, type ChatMessage } from './records';

/** Messages per block: the list draws, measures and skips whole blocks, and a change re-renders its block only. */
export const blockSize = 10;
/** Rows are drawn this far beyond each edge of the view, so a frame's scroll never uncovers an undrawn stretch. */
export const overscanPx = 1200;
/** A row's height before any row was measured. */
export const defaultRowPx = 56;

export const blockOf = (index: number) => Math.floor(index / blockSize);
export const blockCount = (messages: number) => Math.ceil(messages / blockSize);

/** Rows measured before the estimate for undrawn rows is fixed. */
export const estimateSample = 20;

/**
 * Measured row heights, per message: an undrawn stretch of the list is as
 * tall as its rows were when last drawn, or as the estimate before that. The
 * estimate is the average of the first rows measured and then stays: were it
 * to follow every measurement, each block drawn would change the height of
 * the whole undrawn stretch, and with it the scroll range and the blocks
 * wanted, at every frame of a scroll.
 */
export class RowHeights {
  private readonly byId = new Map<string, number>();
  private sample = { total: 0, rows: 0 };
  // Block heights, summed once per list and then kept up to date by each measurement.
  private summed: { messages: readonly ChatMessage[]; px: Float64Array } | null = null;

  of(id: string): number {
    return this.byId.get(id) ?? this.estimate();
  }

  estimate(): number {
    return this.sample.rows === 0 ? defaultRowPx : this.sample.total / this.sample.rows;
  }

  /** The height of the message at index in the list last summed, which finds its block without a search. */
  set(id: string, px: number, index = -1) {
    const before = this.byId.get(id);
    if (before === px) return;
    const summed = this.summed;
    if (before === undefined && this.sample.rows < estimateSample) {
      this.sample.total += px;
      this.sample.rows++;
      this.summed = null;
    } else if (summed !== null && summed.messages[index]?.id === id) {
      summed.px[blockOf(index)] += px - (before ?? this.estimate());
    } else {
      this.summed = null;
    }
    this.byId.set(id, px);
  }

  clear() {
    this.byId.clear();
    this.sample = { total: 0, rows: 0 };
    this.summed = null;
  }

  /** Each block's height, in block order. */
  blocks(messages: readonly ChatMessage[]): Float64Array {
    if (this.summed?.messages === messages) return this.summed.px;
    const px = new Float64Array(blockCount(messages.length));
    // A list that grew at its end, its other messages the same objects, keeps the sums of its full blocks.
    let from = 0;
    if (this.summed !== null && startsWithMessages(messages, this.summed.messages)) {
      from = blockOf(this.summed.messages.length) * blockSize;
      px.set(this.summed.px.subarray(0, blockOf(from)));
    }
    for (let i = from; i < messages.length; i++) px[blockOf(i)] += this.of(messages[i].id);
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

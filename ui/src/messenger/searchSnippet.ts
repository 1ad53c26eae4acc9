// The excerpt of a search hit with the searched words marked. The excerpt is
// folded one code point at a time (decomposed, accents dropped, lower-cased)
// with a map back to the code point each folded unit came from, so a mark
// always lands on the characters that matched, whatever the folding did to
// the length (Hangul, nukta forms, ligatures), and no cut splits a code
// point. The first match in the whole body is found on its native folding,
// which has the same length code point by code point.

const marks = /[\u0300-\u036f]/g;

function foldCodePoint(cp: string): string {
  if (cp.length === 1 && cp.charCodeAt(0) < 0x80) return cp.toLowerCase();
  return cp.normalize('NFD').replace(marks, '').toLowerCase();
}

interface Folded {
  text: string;
  /** For each unit of text, the index of the code point it came from. */
  origin: number[];
  /** Code points that fold to nothing (combining marks): a mark takes them with the letter before. */
  vanishing: boolean[];
}

function fold(codePoints: readonly string[]): Folded {
  let text = '';
  const origin: number[] = [];
  const vanishing: boolean[] = [];
  codePoints.forEach((cp, i) => {
    const f = foldCodePoint(cp);
    text += f;
    vanishing.push(f.length === 0);
    for (let k = 0; k < f.length; k++) origin.push(i);
  });
  return { text, origin, vanishing };
}

export function queryWords(query: string): string[] {
  return fold(Array.from(query))
    .text.split(/\s+/)
    .filter((w) => w.length > 0);
}

export interface SnippetPiece {
  text: string;
  marked: boolean;
}

const before = 30;
const length = 140;

function earliest(haystack: string, words: readonly string[], from: number): { at: number; word: string } | null {
  let best: { at: number; word: string } | null = null;
  for (const word of words) {
    const at = haystack.indexOf(word, from);
    if (at >= 0 && (best === null || at < best.at)) best = { at, word };
  }
  return best;
}

/** The folded form of a whole text, made natively: as long as folding it code point by code point. */
function foldWhole(text: string): string {
  return text.normalize('NFD').replace(marks, '').toLowerCase();
}

const isAscii = (unit: number) => unit < 0x80;

// Bodies repeat the same few accented letters: their folded lengths are kept.
const foldedLengths = new Map<string, number>();
function foldedLength(cp: string): number {
  let n = foldedLengths.get(cp);
  if (n === undefined) {
    n = foldCodePoint(cp).length;
    if (foldedLengths.size < 4096) foldedLengths.set(cp, n);
  }
  return n;
}

/** The index in text of the code point whose folded form holds folded position target. */
function originOf(text: string, target: number): number {
  let folded = 0;
  for (let i = 0; i < text.length; ) {
    const unit = text.charCodeAt(i);
    const size = unit >= 0xd800 && unit < 0xdc00 && i + 1 < text.length ? 2 : 1;
    folded += isAscii(unit) ? 1 : foldedLength(text.slice(i, i + size));
    if (folded > target) return i;
    i += size;
  }
  return text.length;
}

/** Moves back from index by count code points. */
function codePointsBack(text: string, index: number, count: number): number {
  let i = index;
  for (let n = 0; n < count && i > 0; n++) {
    i--;
    const unit = text.charCodeAt(i);
    if (unit >= 0xdc00 && unit < 0xe000 && i > 0) {
      const lead = text.charCodeAt(i - 1);
      if (lead >= 0xd800 && lead < 0xdc00) i--;
    }
  }
  return i;
}

export function snippetPieces(text: string, query: string): SnippetPiece[] {
  const words = queryWords(query);
  const found = earliest(foldWhole(text), words, 0);
  const first = found ? originOf(text, found.at) : text.length;
  const start = codePointsBack(text, first, before);
  const excerpt = Array.from(text.slice(start, start + 2 * length)).slice(0, length);
  const x = fold(excerpt);
  const pieces: SnippetPiece[] = start > 0 ? [{ text: '…', marked: false }] : [];
  const add = (from: number, to: number, marked: boolean) => {
    if (to > from) pieces.push({ text: excerpt.slice(from, to).join(''), marked });
  };
  let shown = 0;
  let j = 0;
  for (let hit = earliest(x.text, words, 0); hit; hit = earliest(x.text, words, j)) {
    const from = Math.max(shown, x.origin[hit.at]);
    let to = x.origin[hit.at + hit.word.length - 1] + 1;
    while (to < excerpt.length && x.vanishing[to]) to++;
    add(shown, from, false);
    add(from, to, true);
    shown = Math.max(shown, to);
    j = hit.at + hit.word.length;
  }
  add(shown, excerpt.length, false);
  return pieces;
}

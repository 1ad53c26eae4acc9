// The excerpt of a search hit with the searched words marked. Text is folded
// one code point at a time (decomposed, accents dropped, lower-cased) with a
// map back to the code point each folded unit came from, so a mark always
// lands on the characters that matched, whatever the folding did to the
// length (Hangul, nukta forms, ligatures), and no cut splits a code point.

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

export function snippetPieces(text: string, query: string): SnippetPiece[] {
  const words = queryWords(query);
  const cps = Array.from(text);
  const whole = fold(cps);
  const found = earliest(whole.text, words, 0);
  const first = found ? whole.origin[found.at] : cps.length;
  const start = Math.max(0, first - before);
  const excerpt = cps.slice(start, start + length);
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

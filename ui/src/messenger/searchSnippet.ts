// The excerpt of a search hit with the searched words marked. The excerpt is
// folded one code point at a time (decomposed, accents dropped, lower-cased)
// with a map back to the code point each folded unit came from, so a mark
// always lands on the characters that matched, whatever the folding did to
// the length (Hangul, nukta forms, ligatures), and no cut splits a code
// point. The first match in the whole body is found on the same folding,
// made from a table of folded units as far as the match, or for a match
// deep in a long body on the native folding of the whole, which has the same
// length code point by code point.

const marks = /[\u0300-\u036f]/g;

const foldNatively = (cp: string) => cp.normalize('NFD').replace(marks, '').toLowerCase();

const isLead = (unit: number) => unit >= 0xd800 && unit < 0xdc00;

// The folded form of each code unit of the basic plane, found the first time it is met:
// 0 not yet known, 1 + the unit for a one-unit form, -1 for none (a combining mark), -2 for a longer form.
const unitForms = new Int32Array(0x10000);
function unitForm(unit: number): number {
  let f = unitForms[unit];
  if (f === 0) {
    const folded = foldNatively(String.fromCharCode(unit));
    f = folded.length === 0 ? -1 : folded.length === 1 ? 1 + folded.charCodeAt(0) : -2;
    unitForms[unit] = f;
  }
  return f;
}

function foldCodePoint(cp: string): string {
  if (cp.length !== 1) return foldNatively(cp);
  const unit = cp.charCodeAt(0);
  if (unit < 0x80) return cp.toLowerCase();
  const f = unitForm(unit);
  return f > 0 ? String.fromCharCode(f - 1) : f === -1 ? '' : foldNatively(cp);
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

/** The folded form of the code point at i (of size units), when it is not a single unit. */
const longForm = (text: string, i: number, size: number) => foldNatively(text.slice(i, i + size));

// Folded units of the body being searched, with the code point each came from; kept for the next body, as hits come fifty at a time.
let units = new Uint16Array(0);
let origins = new Int32Array(0);

/** Units of a body folded and searched one by one before the rest is folded natively at once. */
const streamed = 4096;

// The units that end one of the words searched for, marked during a search.
const endsWords = new Uint8Array(0x10000);

function room(size: number) {
  if (units.length >= size) return;
  const grownUnits = new Uint16Array(size);
  const grownOrigins = new Int32Array(size);
  grownUnits.set(units);
  grownOrigins.set(origins);
  units = grownUnits;
  origins = grownOrigins;
}

/**
 * The index in text of the code point where the first match of one of the
 * words starts, on the folded text, or the text's length without a match.
 * The text is folded code point by code point as the excerpt is, ASCII by
 * arithmetic and other units from the table, into a unit array that is
 * searched as it fills and no further than the first match needs; past its
 * first units, the whole text natively, which is faster for a long way.
 */
function firstMatch(text: string, words: readonly string[]): number {
  if (words.length === 0) return text.length;
  const longest = Math.max(...words.map((w) => w.length));
  for (const word of words) endsWords[word.charCodeAt(word.length - 1)] = 1;
  // Room for every unit to fold to three (a Hangul syllable's jamo); a longer form makes more.
  room(3 * text.length + 8);
  let n = 0;
  let best = -1;
  // Once a match is found, a longer word could still start before it: the search goes on until none can.
  let end = Infinity;
  let i = 0;
  while (i < text.length && n < end && (best >= 0 || i < streamed)) {
    const unit = text.charCodeAt(i);
    const size = isLead(unit) && i + 1 < text.length ? 2 : 1;
    const from = n;
    if (unit < 0x80) {
      origins[n] = i;
      units[n++] = unit >= 0x41 && unit <= 0x5a ? unit + 32 : unit;
    } else {
      const f = size === 1 ? unitForm(unit) : -2;
      if (f > 0) {
        origins[n] = i;
        units[n++] = f - 1;
      } else if (f === -2) {
        const long = longForm(text, i, size);
        room(n + long.length + 3 * (text.length - i) + 8);
        for (let k = 0; k < long.length; k++) {
          origins[n] = i;
          units[n++] = long.charCodeAt(k);
        }
      }
    }
    i += size;
    // Words ending at each unit just added.
    for (let p = from; p < n; p++) {
      if (endsWords[units[p]] === 0) continue;
      search: for (const word of words) {
        const start = p - word.length + 1;
        if (start < 0 || units[p] !== word.charCodeAt(word.length - 1) || (best >= 0 && start >= best)) continue;
        for (let k = 0; k + 1 < word.length; k++) if (units[start + k] !== word.charCodeAt(k)) continue search;
        best = start;
        end = best + longest - 1;
      }
    }
  }
  for (const word of words) endsWords[word.charCodeAt(word.length - 1)] = 0;
  if (best >= 0) return origins[best];
  if (i >= text.length) return text.length;
  // Deeper in a long body the native folding of the whole text is faster than the loop above.
  const found = earliest(foldNatively(text), words, 0);
  return found ? originOf(text, found.at) : text.length;
}

/** The index in text of the code point whose folded form holds folded position target. */
function originOf(text: string, target: number): number {
  let folded = 0;
  for (let i = 0; i < text.length; ) {
    const unit = text.charCodeAt(i);
    const size = isLead(unit) && i + 1 < text.length ? 2 : 1;
    if (unit < 0x80) folded++;
    else {
      const f = size === 1 ? unitForm(unit) : -2;
      folded += f > 0 ? 1 : f === -1 ? 0 : longForm(text, i, size).length;
    }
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
  const first = firstMatch(text, words);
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

// The excerpt of a search hit with the searched words marked. Text is folded
// one code point at a time (decomposed, accents dropped, lower-cased) with a
// map back to the code point each folded unit came from, so a mark always
// lands on the characters that matched, whatever the folding did to the
// length (Hangul, nukta forms), and no cut splits a code point. Folding a
// whole long body is slow, so the first match is found in two steps: a
// regular expression over the raw text, made from the table of what every
// unit folds to, finds each place where a match could start (never missing
// one), and only a few code points around such a place are folded and
// searched.

const marks = /[\u0300-\u036f]/g;

const foldNatively = (text: string) => text.normalize('NFD').replace(marks, '').toLowerCase();

const isLead = (unit: number) => unit >= 0xd800 && unit < 0xdc00;
const isTrail = (unit: number) => unit >= 0xdc00 && unit < 0xe000;
const isSurrogate = (unit: number) => unit >= 0xd800 && unit < 0xe000;

/** The units the code point at i takes: 2 for a surrogate pair, otherwise 1. */
const sizeAt = (text: string, i: number) => (isLead(text.charCodeAt(i)) && isTrail(text.charCodeAt(i + 1)) ? 2 : 1);

interface FoldTable {
  /** Per unit of the basic plane: 0 when it folds to itself, 1 + the unit it folds to, -1 when it folds to nothing, -2 for a longer form. */
  forms: Int32Array;
  /** Per folded unit, the other units that fold to exactly it. */
  foldingTo: Map<number, number[]>;
  /** The units that fold to nothing (combining marks), as a class of a regular expression. */
  vanishing: string;
  /**
   * A class taking in every unit with a longer form and every lead
   * surrogate, widened over short gaps: a class of few ranges is scanned
   * several times faster, and a unit taken in needlessly only costs a look.
   */
  longerOrPaired: string;
}

let table: FoldTable | null = null;

/**
 * What every unit of the basic plane folds to, from a native folding of
 * them all, each followed by NUL: a starter without case, so no unit's
 * folding reaches its neighbour's (no reordering of marks, no final sigma).
 * The plane is folded in blocks of 256 units, and only a block whose folded
 * form differs is read unit by unit. Lone surrogates fold to themselves.
 * (The units are laid out little-endian, as on every machine this runs on.)
 */
function foldTable(): FoldTable {
  if (table) return table;
  const separated = new Uint16Array(2 * (0x10000 - 0x800));
  for (let unit = 0, k = 0; unit < 0x10000; unit++) {
    if (isSurrogate(unit)) continue;
    separated[k] = unit;
    k += 2;
  }
  const all = new TextDecoder('utf-16le').decode(separated);
  const forms = new Int32Array(0x10000);
  const foldingTo = new Map<number, number[]>();
  const vanishing: [number, number][] = [];
  const longerOrPaired: [number, number][] = [];
  for (let block = 0; block < 0x100; block++) {
    if (isSurrogate(block << 8)) {
      // Lead surrogates, in order with the rest.
      if (block === 0xd8) addToRanges(longerOrPaired, 0x100, 0xd800, 0xdbff);
      continue;
    }
    // NUL itself is left out: it folds to itself.
    const first = block === 0 ? 1 : block << 8;
    const at = 2 * (first < 0xd800 ? first : first - 0x800);
    const part = all.slice(at, at + 2 * (((block + 1) << 8) - first));
    const folded = foldNatively(part);
    if (folded === part) continue;
    let from = 0;
    for (let unit = first; unit < (block + 1) << 8; unit++) {
      const end = folded.indexOf('\0', from);
      if (end === from + 1) {
        const form = folded.charCodeAt(from);
        if (form !== unit) {
          forms[unit] = 1 + form;
          const units = foldingTo.get(form);
          if (units) units.push(unit);
          else foldingTo.set(form, [unit]);
        }
      } else if (end === from) {
        forms[unit] = -1;
        addToRanges(vanishing, 1, unit);
      } else {
        forms[unit] = -2;
        addToRanges(longerOrPaired, 0x100, unit);
      }
      from = end + 1;
    }
  }
  table = { forms, foldingTo, vanishing: classOf(vanishing), longerOrPaired: classOf(longerOrPaired) };
  return table;
}

const longForms = new Map<number, string>();

/** The folded form of a unit of the basic plane that folds to more than one unit, kept once met. */
function longForm(unit: number): string {
  let form = longForms.get(unit);
  if (form === undefined) {
    form = foldNatively(String.fromCharCode(unit));
    longForms.set(unit, form);
  }
  return form;
}

const hex = (unit: number) => '\\u' + unit.toString(16).padStart(4, '0');

/** Adds units first to last, above all in ranges, to ranges [first, last], joining ranges up to gap apart. */
function addToRanges(ranges: [number, number][], gap: number, first: number, last = first) {
  const top = ranges[ranges.length - 1];
  if (top && first - top[1] <= gap) top[1] = last;
  else ranges.push([first, last]);
}

const classOf = (ranges: readonly [number, number][]) => '[' + ranges.map(([a, b]) => (a === b ? hex(a) : hex(a) + '-' + hex(b))).join('') + ']';

/** A class of a regular expression (without the u flag) matching exactly the given units. */
function unitClass(units: readonly number[]): string {
  const ranges: [number, number][] = [];
  for (const unit of [...units].sort((a, b) => a - b)) addToRanges(ranges, 1, unit);
  return classOf(ranges);
}

/** The folded form of the code point of size units at i. */
function foldedAt(text: string, i: number, size: number): string {
  if (size === 2) return foldNatively(text.slice(i, i + 2));
  const unit = text.charCodeAt(i);
  const f = foldTable().forms[unit];
  return f === 0 ? text[i] : f > 0 ? String.fromCharCode(f - 1) : f === -1 ? '' : longForm(unit);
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
    const f = foldedAt(cp, 0, cp.length);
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

let lastStarts: { words: string; starts: RegExp } | null = null;

/**
 * A regular expression over raw text that matches at every index where a
 * match of one of the words could start: where the word is spelled by code
 * points that each fold to one unit, with any that fold to nothing between
 * them, and at every code point with a longer form or outside the basic
 * plane, whose match is left to the folding.
 */
function possibleStarts(words: readonly string[]): RegExp {
  const key = words.join(' ');
  if (lastStarts?.words !== key) {
    const { forms, foldingTo, vanishing, longerOrPaired } = foldTable();
    const foldingToUnit = (unit: number) => unitClass([...(forms[unit] === 0 ? [unit] : []), ...(foldingTo.get(unit) ?? [])]);
    const spelled = words.map((word) => Array.from({ length: word.length }, (_, k) => foldingToUnit(word.charCodeAt(k))).join(vanishing + '*'));
    lastStarts = { words: key, starts: new RegExp([...spelled, longerOrPaired].join('|'), 'g') };
  }
  return lastStarts.starts;
}

// Folded units of the stretch being searched, with the index of the code point each came from; kept for the next body, as hits come fifty at a time.
let units = new Uint16Array(0);
let origins = new Int32Array(0);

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
 * The index of the code point where the first match of one of the words
 * starts, folding text from index from on, ASCII by arithmetic and the rest
 * from the table; -1 when no match starts at or before index last, as soon
 * as none can.
 */
function matchFrom(text: string, words: readonly string[], from: number, last: number): number {
  const { forms } = foldTable();
  const longest = Math.max(...words.map((w) => w.length));
  for (const word of words) endsWords[word.charCodeAt(word.length - 1)] = 1;
  // Room for every unit to fold to three (a Hangul syllable's jamo); a longer form makes more.
  room(3 * (text.length - from) + 8);
  let n = 0;
  let best = -1;
  // Once a match is found, a longer word could still start before it: the search goes on until none can.
  let end = Infinity;
  let stop = Infinity;
  let i = from;
  while (i < text.length && n < (best >= 0 ? end : stop)) {
    const unit = text.charCodeAt(i);
    const size = isLead(unit) && isTrail(text.charCodeAt(i + 1)) ? 2 : 1;
    const added = n;
    if (unit < 0x80) {
      origins[n] = i;
      units[n++] = unit >= 0x41 && unit <= 0x5a ? unit + 32 : unit;
    } else {
      const f = size === 1 ? forms[unit] : -2;
      if (f >= 0) {
        origins[n] = i;
        units[n++] = f === 0 ? unit : f - 1;
      } else if (f === -2) {
        const long = size === 1 ? longForm(unit) : foldNatively(text.slice(i, i + 2));
        room(n + long.length + 3 * (text.length - i) + 8);
        for (let k = 0; k < long.length; k++) {
          origins[n] = i;
          units[n++] = long.charCodeAt(k);
        }
      }
    }
    i += size;
    // A match starting at or before last ends within the next units.
    if (stop === Infinity && i > last) stop = n + longest - 1;
    // Words ending at each unit just added.
    for (let p = added; p < n; p++) {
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
  return best >= 0 ? origins[best] : -1;
}

/** Moves back from index by count code points. */
function codePointsBack(text: string, index: number, count: number): number {
  let i = index;
  for (let n = 0; n < count && i > 0; n++) {
    i--;
    if (isTrail(text.charCodeAt(i)) && i > 0 && isLead(text.charCodeAt(i - 1))) i--;
  }
  return i;
}

/** The earliest index whose code point could start a match that takes in the code point at index at. */
function reachBack(text: string, at: number, longest: number): number {
  let i = at;
  let folded = 0;
  while (i > 0 && folded < longest) {
    i = codePointsBack(text, i, 1);
    folded += foldedAt(text, i, sizeAt(text, i)).length;
  }
  return i;
}

/** Places that turn out to hold no match before the rest of a body is folded straight through. */
const placesTried = 32;

/**
 * The index in text of the code point where the first match of one of the
 * words starts, on the folded text, or the text's length without a match.
 * Each place the regular expression finds is folded from as far back as a
 * match reaching it could start; since none is missed and those places only
 * move on, the first match folded is the first in the text. A body of emoji
 * or Hangul gives a place at every code point: past a few, it is folded
 * straight through.
 */
function firstMatch(text: string, words: readonly string[]): number {
  if (words.length === 0) return text.length;
  const longest = Math.max(...words.map((w) => w.length));
  const starts = possibleStarts(words);
  starts.lastIndex = 0;
  for (let tried = 0; ; tried++) {
    const place = starts.exec(text);
    if (place === null) return text.length;
    let at = place.index;
    if (isTrail(text.charCodeAt(at)) && at > 0 && isLead(text.charCodeAt(at - 1))) at--;
    const last = tried < placesTried ? at : Infinity;
    const found = matchFrom(text, words, reachBack(text, at, longest), last);
    if (found >= 0) return found;
    if (last === Infinity) return text.length;
    starts.lastIndex = at + sizeAt(text, at);
  }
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

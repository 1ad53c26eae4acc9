/** Pieces past the first that a long run of appends may leave before they are joined into one. */
const maxPieces = 32;

const lengthOf = (pieces: readonly Uint8Array[]) => pieces.reduce((n, piece) => n + piece.length, 0);

function join(pieces: readonly Uint8Array[]): Uint8Array {
  const joined = new Uint8Array(lengthOf(pieces));
  let at = 0;
  for (const piece of pieces) {
    joined.set(piece, at);
    at += piece.length;
  }
  return joined;
}

/**
 * A long answer's bytes, kept in pieces: an answer that came as the rest of an earlier one shares that one's
 * pieces but its last byte rather than copying them. A fresh copy of a conversation's answer costs the page's
 * thread more than reading what was appended to it: new memory is slow to touch.
 */
export class AnswerBytes {
  readonly length: number;

  private constructor(
    private readonly pieces: readonly Uint8Array[],
    private readonly continues: WeakRef<AnswerBytes> | null,
  ) {
    this.length = lengthOf(pieces);
  }

  static of(bytes: Uint8Array): AnswerBytes {
    return new AnswerBytes([bytes], null);
  }

  /** This answer but its last byte, followed by rest: the shell's answer that begins with this one's bytes. */
  continuedBy(rest: Uint8Array): AnswerBytes {
    const kept = this.pieces.slice(0, -1);
    const last = this.pieces[this.pieces.length - 1];
    if (last.length > 1) kept.push(last.subarray(0, last.length - 1));
    const pieces = kept.length > maxPieces ? [kept[0], join(kept.slice(1))] : kept;
    return new AnswerBytes([...pieces, rest], new WeakRef(this));
  }

  /** When this answer came as the rest of `earlier`: that rest, which begins where earlier's last byte was. */
  restAfter(earlier: AnswerBytes): Uint8Array | null {
    return this.continues?.deref() === earlier ? this.pieces[this.pieces.length - 1] : null;
  }

  byteAt(index: number): number | undefined {
    for (const piece of this.pieces) {
      if (index < piece.length) return piece[index];
      index -= piece.length;
    }
    return undefined;
  }

  /** The bytes in one piece, copied only when they are in several. */
  whole(): Uint8Array {
    return this.pieces.length === 1 ? this.pieces[0] : join(this.pieces);
  }

  /** The bytes read as UTF-8. */
  text(): string {
    const decoder = new TextDecoder();
    return this.pieces.map((piece) => decoder.decode(piece, { stream: true })).join('') + decoder.decode();
  }
}

import { describe, expect, it } from 'vitest';
import { AnswerBytes } from './answerBytes';

describe('answer bytes in pieces', () => {
  const encode = (text: string) => new TextEncoder().encode(text);

  it('reads as the whole answer through a long run of rests, knowing each only as the rest of the one before', () => {
    let answer = AnswerBytes.of(encode('["é"]'));
    let text = '["é"]';
    for (let i = 0; i < 100; i++) {
      const rest = `,"${i}ü"]`;
      const next = answer.continuedBy(encode(rest));
      expect(next.restAfter(answer)).toEqual(encode(rest));
      expect(answer.restAfter(next)).toBeNull();
      text = text.slice(0, -1) + rest;
      answer = next;
    }
    expect(answer.text()).toBe(text);
    expect(new TextDecoder().decode(answer.whole())).toBe(text);
    expect(answer.length).toBe(encode(text).length);
    expect([answer.byteAt(0), answer.byteAt(answer.length - 1), answer.byteAt(answer.length)]).toEqual([0x5b, 0x5d, undefined]);
  });

  it('decodes a character split between pieces', () => {
    const all = encode('["ü"]');
    expect(AnswerBytes.of(all.subarray(0, 4)).continuedBy(all.subarray(3)).text()).toBe('["ü"]');
  });
});

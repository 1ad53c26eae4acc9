import { describe, expect, it } from 'vitest';
import { longEnough, passwordMinimum, passwordMismatch } from './passwords';
import { isCompleteCode, sixDigits } from './sixDigits';

describe('six-digit code filter', () => {
  it.each([
    ['12 34-56 78', '123456'],
    ['123456', '123456'],
    ['１２３４５６', ''],
    ['٣٤٥123', '123'],
    ['abc1d2', '12'],
    ['9876543210', '987654'],
    ['', ''],
  ])('%j keeps %j', (typed, kept) => {
    expect(sixDigits(typed)).toBe(kept);
  });

  it('is complete at exactly six digits', () => {
    expect([isCompleteCode('12345'), isCompleteCode('123456'), isCompleteCode('12345a')]).toEqual([false, true, false]);
  });
});

describe('password rules', () => {
  it.each([
    ['13 letters', 'abcdefghijklm', 14, false],
    ['14 letters', 'abcdefghijklmn', 14, true],
    ['an emoji counts two units', 'abcdefghijkl😀', 14, true],
    ['12 letters and one accent', 'abcdefghijklé', 14, false],
  ])('%s', (_name, password, min, ok) => {
    expect(longEnough(password, min)).toBe(ok);
  });

  it('shows a mismatch only once the confirmation holds text', () => {
    expect([passwordMismatch('secret', ''), passwordMismatch('secret', 'secre'), passwordMismatch('secret', 'secret')]).toEqual([false, true, false]);
  });

  it.each([[undefined], [null], ['20'], [NaN], [-1]])('a minimum of %j reads as 14', (value) => {
    expect(passwordMinimum(value)).toBe(14);
  });
});

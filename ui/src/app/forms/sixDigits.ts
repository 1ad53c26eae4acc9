/** The six ASCII digits of a typed or pasted code: every other character goes, then the first six stay. */
export function sixDigits(text: string): string {
  return text.replace(/[^0-9]/g, '').slice(0, 6);
}

export function isCompleteCode(code: string): boolean {
  return /^[0-9]{6}$/.test(code);
}

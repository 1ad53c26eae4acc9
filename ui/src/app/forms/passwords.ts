// Lengths are the page's own string lengths (UTF-16 code units), the unit
// the server's rule is stated in.

/** A confirmation that already holds text and differs from the password. */
export function passwordMismatch(password: string, confirmation: string): boolean {
  return confirmation !== '' && confirmation !== password;
}

export function longEnough(password: string, min: number): boolean {
  return password.length >= min;
}

/** The server's minimum when it names one, else its documented default. */
export function passwordMinimum(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 14;
}

/** Up to two initials, upper case, from the first two words; "?" when there are none. */
export function initials(name: string): string {
  const words = name.split(/\s+/).filter((w) => w.length > 0).slice(0, 2);
  const letters = words.map((w) => String.fromCodePoint(w.codePointAt(0)!).toUpperCase()).join('');
  return letters || '?';
}

/** A stable hue from the name, kept out of the purple band that reads as the accent. */
export function avatarHue(name: string): number {
  let h = 0;
  for (const ch of name) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return h >= 250 && h <= 330 ? (h + 100) % 360 : h;
}

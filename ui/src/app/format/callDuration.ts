const twoDigits = (n: number) => String(n).padStart(2, '0');

/** Time since `since` (ms) as m:ss below an hour, else h:mm:ss; never negative. */
export function callDurationText(since: number, now: number): string {
  const total = Math.max(0, Math.floor((now - since) / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  if (hours === 0) return `${minutes}:${twoDigits(seconds)}`;
  return `${hours}:${twoDigits(minutes)}:${twoDigits(seconds)}`;
}

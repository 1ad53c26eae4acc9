import { useEffect, useState } from 'react';

export function escapeXml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => '&#' + c.charCodeAt(0) + ';');
}

export function watermarkText(name: string, device: string, lang: string, now: Date): string {
  const date = new Intl.DateTimeFormat(lang === 'fr' ? 'fr-FR' : 'en-US').format(now);
  return `${name} · ${device} · ${date}`;
}

/** The repeated tile behind the pane, as a CSS image. */
export function watermarkImage(text: string, dark: boolean): string {
  const svg =
    '<svg xmlns="http://www.w3.org/2000/svg" width="420" height="220">' +
    `<text x="20" y="130" transform="rotate(-24 210 110)" fill="${dark ? '#ffffff' : '#000000'}" fill-opacity="0.07" ` +
    `font-family="sans-serif" font-size="15" font-weight="600">${escapeXml(text)}</text></svg>`;
  return `url("data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}")`;
}

export function msUntilNextDay(now: Date): number {
  const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  return next.getTime() - now.getTime();
}

/** Today, read again when the local day changes, so a date shown never goes stale. */
export function useToday(): Date {
  const [today, setToday] = useState(() => new Date());
  useEffect(() => {
    const timer = setTimeout(() => setToday(new Date()), msUntilNextDay(today) + 50);
    return () => clearTimeout(timer);
  }, [today]);
  return today;
}

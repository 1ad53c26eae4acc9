import { File, FileArchive, FileAudio, FileImage, FileSpreadsheet, FileText, FileVideo, type LucideIcon } from 'lucide-react';

const units = { fr: ['o', 'Ko', 'Mo', 'Go'], en: ['B', 'KB', 'MB', 'GB'] };

export function formatFileSize(bytes: number, lang: string): string {
  const names = lang === 'fr' ? units.fr : units.en;
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  const number = new Intl.NumberFormat(lang === 'fr' ? 'fr-FR' : 'en-GB', { maximumFractionDigits: digits }).format(value);
  return number + ' ' + names[unit];
}

export function fileKindIcon(mime: string): LucideIcon {
  if (mime.startsWith('image/')) return FileImage;
  if (mime.startsWith('video/')) return FileVideo;
  if (mime.startsWith('audio/')) return FileAudio;
  if (/zip|7z/.test(mime)) return FileArchive;
  if (/sheet|excel|csv/.test(mime)) return FileSpreadsheet;
  if (/pdf|word|text|presentation|powerpoint/.test(mime)) return FileText;
  return File;
}

export const previewLimitBytes = 26214400;

const twoDigits = (n: number) => String(n).padStart(2, '0');

/** UTC time as fourteen digits: year, month, day, hour, minute, second. */
export function utcStamp(ms: number): string {
  const d = new Date(ms);
  return (
    d.getUTCFullYear() +
    twoDigits(d.getUTCMonth() + 1) +
    twoDigits(d.getUTCDate()) +
    twoDigits(d.getUTCHours()) +
    twoDigits(d.getUTCMinutes()) +
    twoDigits(d.getUTCSeconds())
  );
}

/** The name a pasted file is staged under: a web view names every pasted picture "image.png". */
export function pastedFileName(name: string, mime: string, now: number, pastedLabel: string): string {
  if (name !== '' && name !== 'image.png') return name;
  const subtype = mime.includes('/') ? mime.slice(mime.indexOf('/') + 1) : '';
  const extension = subtype === '' ? 'bin' : subtype === 'jpeg' ? 'jpg' : subtype;
  return `${pastedLabel}-${utcStamp(now)}.${extension}`;
}

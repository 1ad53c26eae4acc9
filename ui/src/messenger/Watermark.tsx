import { useMemo } from 'react';
import { useI18n } from '../app/i18n/I18nProvider';
import { themeInfo, documentLook } from '../app/root/theme';
import type { Prefs } from '../app/bridge/prefs';
import { useToday, watermarkImage, watermarkText } from './watermark';

export function Watermark({ name, device, prefs }: { name: string; device: string; prefs: Prefs }) {
  const { lang } = useI18n();
  const today = useToday();
  const dark = themeInfo[documentLook(prefs).theme].dark;
  const image = useMemo(() => watermarkImage(watermarkText(name, device, lang, today), dark), [name, device, lang, today, dark]);
  return <div className="cl-watermark" aria-hidden="true" style={{ backgroundImage: image }} />;
}

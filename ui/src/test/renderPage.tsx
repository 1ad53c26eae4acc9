// Renders a piece of the page as the root does: strings, toasts, StrictMode.
import { StrictMode, type ReactNode } from 'react';
import { act, render } from '@testing-library/react';
import { I18nProvider } from '../app/i18n/I18nProvider';
import { dicts } from '../app/i18n/tables';
import { ToastProvider } from '../app/kit';

export function renderPage(node: ReactNode, { platform = 'linux', lang = 'en' }: { platform?: string; lang?: string } = {}) {
  return render(
    <StrictMode>
      <I18nProvider lang={lang} dicts={dicts} platform={platform}>
        <ToastProvider>{node}</ToastProvider>
      </I18nProvider>
    </StrictMode>,
  );
}

/** Lets answers queued as microtasks and zero timers arrive. */
export const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

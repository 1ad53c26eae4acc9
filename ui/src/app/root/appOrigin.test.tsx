// @vitest-environment-options {"url": "https://app.vorlith.invalid/index.html"}
import { describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { en } from '../i18n/en';
import { NativeApi } from '../bridge/nativeApi';
import { AppRoot } from './AppRoot';
import { startRetryDelaysMs } from './startup';

describe('the application origin without a bridge', () => {
  it('never falls back to the demo: commands fail and the page says the program is missing', async () => {
    vi.useFakeTimers();
    await expect(NativeApi.enroll('vorlith://enroll/vre1.x', '')).rejects.toBe('no_bridge');
    expect(window.vorDemoEmit).toBeUndefined();
    render(<AppRoot />);
    await act(() => vi.advanceTimersByTimeAsync(startRetryDelaysMs.reduce((a, b) => a + b, 0)));
    expect(screen.getByRole('note')).toHaveTextContent(en['err.no_bridge']);
    expect(screen.queryByText(en['welcome.title'])).toBeNull();
    vi.useRealTimers();
  });
});

import { useCallback, useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { useToast } from '../app/kit';

/** The install action: busy while it runs, a toast when it fails. */
export function useUpdateInstall(): { busy: boolean; install: () => void } {
  const { t } = useI18n();
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const install = useCallback(() => {
    setBusy(true);
    NativeApi.updateInstall()
      .catch((error: unknown) => toast('danger', describeError(t, String(error))))
      .finally(() => setBusy(false));
  }, [t, toast]);
  return { busy, install };
}

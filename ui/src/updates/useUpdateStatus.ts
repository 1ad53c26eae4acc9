import { useEffect, useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import { readUpdateStatus, type UpdateStatus } from './updateStatus';

/** The updater's status: asked once, then replaced by every "update" event. */
export function useUpdateStatus(): [UpdateStatus | null, (status: UpdateStatus) => void] {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  useEffect(() => {
    let live = true;
    NativeApi.updateStatus().then(
      (value) => {
        if (live) setStatus((current) => current ?? readUpdateStatus(value));
      },
      () => undefined,
    );
    const unlisten = NativeApi.listen('update', (payload) => setStatus(readUpdateStatus(payload)));
    return () => {
      live = false;
      unlisten();
    };
  }, []);
  return [status, setStatus];
}

import { useEffect, useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';

/** The step names "enroll-progress" announced since the last reset, in arrival order. */
export function useEnrollProgress(): [string[], () => void] {
  const [steps, setSteps] = useState<string[]>([]);
  useEffect(
    () =>
      NativeApi.listen('enroll-progress', (payload) => {
        if (typeof payload === 'string') setSteps((list) => [...list, payload]);
      }),
    [],
  );
  return [steps, () => setSteps([])];
}

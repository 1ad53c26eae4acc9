import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { classNames } from './classNames';
import { pushToast, toastLifetimeMs, type Toast, type ToastTone } from './toastQueue';

type Show = (tone: ToastTone, text: string) => void;
const ToastContext = createContext<Show | null>(null);
const nothing: Show = () => undefined;

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);
  const show = useCallback<Show>((tone, text) => {
    const id = Date.now() + Math.random();
    setToasts((list) => pushToast(list, { id, tone, text }));
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setToasts((list) => list.filter((t) => t.id !== id));
    }, toastLifetimeMs);
    timers.current.add(timer);
  }, []);
  return (
    <ToastContext.Provider value={show}>
      {children}
      <div className="vr-toasts" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} className={classNames('vr-toast', 'vr-toast-' + t.tone)}>
            {t.text}
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): Show {
  return useContext(ToastContext) ?? nothing;
}

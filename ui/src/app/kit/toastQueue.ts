export type ToastTone = 'success' | 'danger' | 'info';
export interface Toast {
  id: number;
  tone: ToastTone;
  text: string;
}

export const toastLimit = 4;
export const toastLifetimeMs = 4500;

/** The oldest notice makes room for a new one once four are shown. */
export function pushToast(list: readonly Toast[], toast: Toast): Toast[] {
  return [...list.slice(-(toastLimit - 1)), toast];
}

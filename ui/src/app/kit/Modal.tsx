import { useEffect, useId, useRef, type ReactNode } from 'react';

const focusable = 'input, select, textarea, button:not(.vr-modal-close)';

export function Modal(props: {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  description?: ReactNode;
  width?: number;
  footer?: ReactNode;
  closeLabel?: string;
  children?: ReactNode;
}) {
  const { open, onClose, title, description, width = 520, footer, closeLabel = 'Close', children } = props;
  const dialog = useRef<HTMLDivElement>(null);
  const latestClose = useRef(onClose);
  const titleId = useId();
  useEffect(() => {
    latestClose.current = onClose;
  });

  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    dialog.current?.querySelector<HTMLElement>(focusable)?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        latestClose.current();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      before?.focus?.();
    };
  }, [open]);

  if (!open) return null;
  return (
    <div
      className="vr-overlay"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) latestClose.current();
      }}
    >
      <div ref={dialog} className="vr-modal" role="dialog" aria-modal="true" aria-labelledby={title !== undefined ? titleId : undefined} style={{ maxWidth: width }}>
        <div className="vr-modal-header">
          <div>
            {title !== undefined && (
              <h2 className="vr-modal-title" id={titleId}>
                {title}
              </h2>
            )}
            {description !== undefined && <p className="vr-card-desc">{description}</p>}
          </div>
          <button type="button" className="vr-modal-close" aria-label={closeLabel} onClick={() => latestClose.current()}>
            ×
          </button>
        </div>
        <div className="vr-modal-body">{children}</div>
        {footer !== undefined && <div className="vr-modal-footer">{footer}</div>}
      </div>
    </div>
  );
}

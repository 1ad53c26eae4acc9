import { useState, type ReactNode } from 'react';
import { classNames } from './classNames';
import { avatarHue, initials } from './avatarLook';

export function Card(props: { title?: ReactNode; description?: ReactNode; actions?: ReactNode; padded?: boolean; className?: string; children?: ReactNode }) {
  const { title, description, actions, padded = true, className, children } = props;
  return (
    <section className={classNames('vr-card', className)}>
      {(title !== undefined || actions !== undefined) && (
        <div className="vr-card-header">
          <div>
            {title !== undefined && <h3 className="vr-card-title">{title}</h3>}
            {description !== undefined && <p className="vr-card-desc">{description}</p>}
          </div>
          {actions !== undefined && <div className="vr-card-actions">{actions}</div>}
        </div>
      )}
      <div className={padded ? 'vr-card-body' : undefined}>{children}</div>
    </section>
  );
}

export type BadgeTone = 'neutral' | 'accent' | 'info' | 'success' | 'warning' | 'danger';

export function Badge({ tone = 'neutral', dot, className, children }: { tone?: BadgeTone; dot?: boolean; className?: string; children?: ReactNode }) {
  return (
    <span className={classNames('vr-badge', 'vr-badge-' + tone, className)}>
      {dot && <span className="vr-badge-dot" />}
      {children}
    </span>
  );
}

export type CalloutTone = 'info' | 'success' | 'warning' | 'danger';

export function Callout({ tone = 'info', icon, title, className, children }: { tone?: CalloutTone; icon?: ReactNode; title?: ReactNode; className?: string; children?: ReactNode }) {
  return (
    <div className={classNames('vr-callout', 'vr-callout-' + tone, className)} role="note">
      {icon !== undefined && <span className="vr-callout-icon">{icon}</span>}
      <div>
        {title !== undefined && <div className="vr-callout-title">{title}</div>}
        {children !== undefined && <div className="vr-callout-body">{children}</div>}
      </div>
    </div>
  );
}

export function Avatar({ name, size = 32, src, className }: { name: string; size?: number; src?: string | null; className?: string }) {
  // The picture that failed to load; a new one is tried again.
  const [failedSrc, setFailedSrc] = useState<string | null>(null);
  const showPicture = Boolean(src) && src !== failedSrc;
  return (
    <span
      className={classNames('vr-avatar', className)}
      aria-hidden="true"
      style={{ width: size, height: size, fontSize: size * 0.38, background: `hsl(${avatarHue(name)} 55% 42%)` }}
    >
      {showPicture ? <img src={src!} alt="" onError={() => setFailedSrc(src!)} /> : initials(name)}
    </span>
  );
}

export function EmptyState({ icon, title, action, children }: { icon?: ReactNode; title: ReactNode; action?: ReactNode; children?: ReactNode }) {
  return (
    <div className="vr-empty">
      {icon !== undefined && <div className="vr-empty-icon">{icon}</div>}
      <div className="vr-empty-title">{title}</div>
      {children !== undefined && <div className="vr-hint">{children}</div>}
      {action}
    </div>
  );
}

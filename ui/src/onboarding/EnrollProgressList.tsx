import type { ReactNode } from 'react';
import { useI18n } from '../app/i18n/I18nProvider';
import { Check, Cpu, FileBadge, Flag, Loader2, Network, ShieldCheck, TriangleAlert } from '../app/kit/Icons';
import { progressRows, type EnrollStep, type ProgressRow } from './enrollProgress';

const stepIcons: Record<EnrollStep, ReactNode> = {
  tunnel: <Network size={16} />,
  key: <Cpu size={16} />,
  attestation: <ShieldCheck size={16} />,
  certificate: <FileBadge size={16} />,
  // Not a check mark: after a failure the unreached last row must not read as success.
  done: <Flag size={16} />,
};

function RowIcon({ row }: { row: ProgressRow }) {
  if (row.look === 'warn') return <TriangleAlert size={16} />;
  if (row.look === 'ok') return <Check size={16} />;
  if (row.look === 'current') return <Loader2 size={16} className="cl-spin" />;
  return stepIcons[row.step];
}

export function EnrollProgressList({ busy, done, platform }: { busy: boolean; done: readonly string[]; platform: string | null | undefined }) {
  const { t } = useI18n();
  return (
    <ul className="cl-progress">
      {progressRows(done, busy, platform).map((row) => (
        <li key={row.step} className={row.look === 'open' ? undefined : row.look}>
          <RowIcon row={row} />
          <span>{t(row.textKey)}</span>
        </li>
      ))}
    </ul>
  );
}

import { useEffect, useState } from 'react';
import { useI18n } from '../app/i18n/I18nProvider';
import type { Translate } from '../app/i18n/translate';
import { classNames } from '../app/kit';
import type { CallEngine, CallStats, StreamStats } from './callTypes';

const warnAt = { rttMs: 250, lossPct: 2, jitterMs: 30, concealedPct: 3 };

interface Row {
  label: string;
  value: string;
  warn?: boolean;
}

const shown = (value: number | string | undefined, unit = '') => (value === undefined || value === '' ? '—' : `${value}${unit}`);

/** The rows of one stream's block, warnings marked at their thresholds. */
export function streamRows(t: Translate, s: StreamStats): Row[] {
  const rows: Row[] = [{ label: t('call.statsRate'), value: shown(s.kbps, ' kb/s') }];
  if (s.width) rows.push({ label: t('call.statsImage'), value: `${s.width}×${s.height ?? '—'}` + (s.fps ? ` · ${s.fps} ${t('call.statsFps')}` : '') });
  if (s.lossPct !== undefined) rows.push({ label: t('call.statsLoss'), value: shown(s.lossPct, ' %'), warn: s.lossPct >= warnAt.lossPct });
  if (s.jitterMs !== undefined) rows.push({ label: t('call.statsJitter'), value: shown(s.jitterMs, ' ms'), warn: s.jitterMs >= warnAt.jitterMs });
  if (s.concealedPct !== undefined) rows.push({ label: t('call.statsConcealed'), value: shown(s.concealedPct, ' %'), warn: s.concealedPct >= warnAt.concealedPct });
  if (s.bufferMs !== undefined) rows.push({ label: t('call.statsBuffer'), value: shown(s.bufferMs, ' ms') });
  if (s.dropped) rows.push({ label: t('call.statsDropped'), value: String(s.dropped), warn: true });
  if (s.limited) rows.push({ label: t('call.statsLimited'), value: t(`call.statsLimit.${['cpu', 'bandwidth'].includes(s.limited) ? s.limited : 'other'}`), warn: true });
  return rows;
}

export function networkRows(t: Translate, stats: CallStats): Row[] {
  return [
    { label: t('call.statsRtt'), value: shown(stats.rttMs, ' ms'), warn: (stats.rttMs ?? 0) >= warnAt.rttMs },
    { label: t('call.statsUp'), value: shown(stats.availableKbps, ' kb/s') },
    { label: t('call.statsRoute'), value: shown(stats.route) },
  ];
}

function Rows({ rows }: { rows: Row[] }) {
  return (
    <dl>
      {rows.map((r) => (
        <div key={r.label} className={classNames(r.warn && 'warn')}>
          <dt>{r.label}</dt>
          <dd>{r.value}</dd>
        </div>
      ))}
    </dl>
  );
}

/** The statistics panel: the engine's figures, asked at once and every second. */
export function CallStatsPanel({ engine, nameOf, onClose }: { engine: CallEngine; nameOf: (participant: string | undefined) => string; onClose: () => void }) {
  const { t } = useI18n();
  const [stats, setStats] = useState<CallStats | null>(null);
  useEffect(() => {
    let gone = false;
    const ask = () =>
      engine.stats().then(
        (s) => !gone && setStats(s),
        () => undefined,
      );
    void ask();
    const timer = setInterval(ask, 1000);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [engine]);
  return (
    <aside className="cw-stats" aria-label={t('call.stats')}>
      <header>
        <strong>{t('call.stats')}</strong>
        <button type="button" aria-label={t('action.close')} title={t('action.close')} onClick={onClose}>
          ×
        </button>
      </header>
      {!stats ? (
        <p>…</p>
      ) : (
        <>
          <section className="cw-stats-net">
            <Rows rows={networkRows(t, stats)} />
          </section>
          {stats.streams.map((s) => (
            <section key={s.key} className="cw-stats-stream">
              <h4>
                {s.direction === 'out' ? t(`call.statsOut.${s.what}`) : `${nameOf(s.participant)} · ${t(`call.statsIn.${s.what}`)}`}
                {s.codec && <span> {s.codec}</span>}
              </h4>
              <Rows rows={streamRows(t, s)} />
            </section>
          ))}
        </>
      )}
    </aside>
  );
}

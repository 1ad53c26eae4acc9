export const enrollSteps = ['tunnel', 'key', 'attestation', 'certificate', 'done'] as const;
export type EnrollStep = (typeof enrollSteps)[number];

export interface ProgressRow {
  step: EnrollStep;
  look: 'ok' | 'current' | 'warn' | 'open';
  textKey: string;
}

const keyTextByPlatform: Record<string, string> = { macos: 'enroll.key_mac', android: 'enroll.key_android', ios: 'enroll.key_ios' };

/**
 * The rows of the step list. Every name received counts as done, so the
 * spinner sits on the first step not yet announced; a key kept in software
 * announces no attestation, and its row goes once the certificate came.
 */
export function progressRows(steps: readonly string[], busy: boolean, platform: string | null | undefined): ProgressRow[] {
  const firstOpen = enrollSteps.find((s) => !steps.includes(s));
  const rows: ProgressRow[] = [];
  for (const step of enrollSteps) {
    const done = steps.includes(step);
    const current = busy && !done && step === firstOpen;
    if (step === 'attestation' && !done && !current && steps.includes('certificate')) continue;
    if (step === 'attestation' && steps.includes('attestation_failed')) {
      rows.push({ step, look: 'warn', textKey: 'enroll.attestation_failed' });
      continue;
    }
    const textKey = step === 'key' ? (keyTextByPlatform[platform ?? ''] ?? 'enroll.key') : 'enroll.' + step;
    rows.push({ step, look: done ? 'ok' : current ? 'current' : 'open', textKey });
  }
  return rows;
}

import type { Translate } from '../app/i18n/translate';
import type { CallLog } from './records';

export function callLogText(t: Translate, call: CallLog, mine: boolean): string {
  if (call.answered) {
    const m = Math.floor(call.duration / 60);
    const s = Math.floor(call.duration % 60);
    return t('call.logAnswered', { duration: m > 0 ? t('call.minSec', { m, s }) : t('call.sec', { s }) });
  }
  if (call.declined) return t(mine ? 'call.logDeclinedByThem' : 'call.logDeclinedByMe');
  return t(mine ? 'call.logNoAnswer' : 'call.logMissed');
}

/** A call nobody answered or declined, seen by the one who was called. */
export function isMissedCall(call: CallLog, mine: boolean): boolean {
  return !call.answered && !call.declined && !mine;
}

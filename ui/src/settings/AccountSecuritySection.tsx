import { useEffect, useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useStartOnce } from '../app/forms/useOnce';
import { useI18n } from '../app/i18n/I18nProvider';
import { Badge, Button, Callout, Card, useToast } from '../app/kit';
import { Fingerprint, History, Key, LockKeyhole, Plus, ShieldCheck, Trash2 } from '../app/kit/Icons';
import type { AppStatus } from '../app/root/appStatus';
import { AccountChangeDialog, type AccountAction } from './AccountChangeDialog';
import { acceptedCount, byApp as signsInByApp, helloAllowed, keepMinimum, proofLifetimeMs, removable } from './accountRules';
import { readHistoryStatus, readKeysRecord, type HistoryStatus, type KeyRecord, type KeysRecord } from './records';

const policies = new Set(['yubikey_only', 'fido2_any', 'fido2_or_windows_hello', 'password_totp']);
const fingerprintKinds = new Set(['windows_hello', 'android_biometric']);

function KeyRow({ record, item, onRemove }: { record: KeysRecord; item: KeyRecord; onRemove: () => void }) {
  const { t, formatDate } = useI18n();
  const canRemove = removable(record, item);
  return (
    <li>
      <span className="cl-keyrow-icon">{fingerprintKinds.has(item.kind) ? <Fingerprint size={18} /> : <Key size={18} />}</span>
      <div className="cl-key-main">
        <div className="cl-key-name">
          <span>{item.name}</span>
          <Badge>{t(`account.kind.${item.kind}`)}</Badge>
          {!item.allowed && <Badge tone="warning">{t('account.notAccepted')}</Badge>}
        </div>
        <div className="vr-hint">
          {t('account.added', { date: formatDate(item.created_at) })}
          {item.last_used_at !== null && ' · ' + t('account.lastUsed', { date: formatDate(item.last_used_at) })}
        </div>
      </div>
      <Button
        variant="ghost"
        size="sm"
        icon={<Trash2 size={14} />}
        disabled={!canRemove}
        title={canRemove ? undefined : t('account.keepMin', { min: keepMinimum(record) })}
        onClick={onRemove}
      >
        {t('account.remove')}
      </Button>
    </li>
  );
}

function HistoryCard({ status, platform }: { status: HistoryStatus | null; platform: string }) {
  const { t } = useI18n();
  let body;
  if (!status) body = <p className="vr-hint">{t('history.checking')}</p>;
  else if (status.state === 'ok' && status.key_protects) {
    body = (
      <div className="cl-proved">
        <History size={16} />
        <span>{t('history.ok')}</span>
      </div>
    );
  } else {
    body = <Callout tone="warning">{t(status.state === 'locked' ? 'history.locked' : platform === 'windows' ? 'history.noKeyWindows' : 'history.noKey')}</Callout>;
  }
  return (
    <Card title={t('history.title')} description={t('history.desc')}>
      {body}
    </Card>
  );
}

export function AccountSecuritySection({ info }: { info: AppStatus }) {
  const { t } = useI18n();
  const toast = useToast();
  const [record, setRecord] = useState<KeysRecord | null>(null);
  const [action, setAction] = useState<AccountAction | null>(null);
  const [proofAt, setProofAt] = useState(0);
  const [history, setHistory] = useState<HistoryStatus | null>(null);
  const [openedAt, setOpenedAt] = useState(0);

  const loadKeys = () => {
    NativeApi.myKeys().then(
      (answer) => {
        const next = readKeysRecord(answer);
        setRecord(next);
        if (!next.verified) setProofAt(0);
      },
      () => undefined,
    );
  };
  useStartOnce(() => {
    NativeApi.historyStatus().then(
      (answer) => setHistory(readHistoryStatus(answer)),
      () => undefined,
    );
    loadKeys();
  });
  useEffect(
    () =>
      NativeApi.listen('history-status', (payload) => {
        const status = readHistoryStatus(payload);
        if (status) setHistory(status);
      }),
    [],
  );

  const open = (next: AccountAction) => {
    setOpenedAt(Date.now());
    setAction(next);
  };
  const appOnly = signsInByApp(record);
  const accepted = acceptedCount(record);
  const read = record !== null;
  const policy = record && policies.has(record.allowed_authenticators) ? record.allowed_authenticators : null;
  const min = record?.min ?? 0;

  return (
    <>
      <Card title={t('account.password')} description={t('account.passwordDesc')}>
        <Button icon={<LockKeyhole size={16} />} disabled={!read} onClick={() => open({ kind: 'password' })}>
          {t('account.changePassword')}
        </Button>
      </Card>
      {appOnly && (
        <Card title={t('account.totp')} description={t('account.totpDesc')}>
          <div className="cl-proved">
            <ShieldCheck size={16} />
            <span>{t('account.totpOn')}</span>
          </div>
        </Card>
      )}
      <Card title={t('account.keys')} description={t(appOnly ? 'account.keysDescTotp' : 'account.keysDesc')}>
        <div className="vr-stack">
          {read && !appOnly && accepted < min && <Callout tone="warning">{t('account.belowMin', { min })}</Callout>}
          {record && record.keys.length > 0 && (
            <ul className="cl-keys">
              {record.keys.map((item) => (
                <KeyRow key={item.id || item.name} record={record} item={item} onRemove={() => open({ kind: 'remove', key: item })} />
              ))}
            </ul>
          )}
          <div className="cl-key-actions">
            <Button variant="primary" icon={<Plus size={16} />} disabled={!read} onClick={() => open({ kind: 'add', platform: false })}>
              {t('account.addKey')}
            </Button>
            {info.platform === 'windows' && helloAllowed(record, info.platform) && (
              <Button icon={<Fingerprint size={16} />} disabled={!read} onClick={() => open({ kind: 'add', platform: true })}>
                {t('account.addHello')}
              </Button>
            )}
          </div>
          {read && (
            <p className="vr-hint">
              {policy && t(`account.policy.${policy}`)}
              {min > 1 && !appOnly && ' ' + t('account.minHint', { min })}
            </p>
          )}
        </div>
      </Card>
      <HistoryCard status={history} platform={info.platform} />
      {action && record && (
        <AccountChangeDialog
          action={action}
          keys={record}
          byApp={appOnly}
          proved={proofAt > 0 && openedAt - proofAt < proofLifetimeMs}
          onProved={() => setProofAt(Date.now())}
          onProofLost={() => setProofAt(0)}
          onClose={() => setAction(null)}
          onDone={(result) => {
            setAction(null);
            toast('success', result);
            loadKeys();
          }}
          fail={(error) => toast('danger', describeError(t, error))}
        />
      )}
    </>
  );
}

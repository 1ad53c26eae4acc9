import { useCallback, useEffect, useMemo, useState } from 'react';
import { forgetHeldAnswers } from '../bridge/channel';
import { NativeApi } from '../bridge/nativeApi';
import { passwordMinimum } from '../forms/passwords';
import { I18nProvider, useI18n } from '../i18n/I18nProvider';
import { dicts } from '../i18n/tables';
import { describeError } from '../errors/describeError';
import { ErrorBoundary, ToastProvider, useToast } from '../kit';
import { SecurityKeyDialog } from '../keys/SecurityKeyDialog';
import { clearPictureCaches } from '../people';
import { parseCallRoute, parseIncomingRoute } from './routes';
import { applyLook, documentLook } from './theme';
import { asAppStatus, type AppStatus } from './appStatus';
import { withRetries } from './startup';
import { useIdleLock } from './useIdleLock';
import { usePrefsStore } from './usePrefsStore';
import { Fatal } from './Fatal';
import { WelcomeScreen } from '../../onboarding/WelcomeScreen';
import { PendingApprovalScreen } from '../../onboarding/PendingApprovalScreen';
import { SignInScreen } from '../../onboarding/SignInScreen';
import { PasswordChangeScreen } from '../../onboarding/PasswordChangeScreen';
import { MessengerScreen } from '../../messenger/MessengerScreen';
import { blockDropNavigation } from '../../messenger/useFileDrop';
import { SettingsScreen } from '../../settings/SettingsScreen';
import { CallWindow } from '../../calls/CallWindow';
import { IncomingCallWindow } from '../../calls/IncomingCallWindow';

// Which window this page is: read once, a later change of the hash changes nothing.
const incomingRoute = parseIncomingRoute(window.location.hash);
const callRoute = incomingRoute ? null : parseCallRoute(window.location.hash);

/** The minimum length when the account must choose a new password, else null. */
function passwordMinOf(account: unknown): number | null {
  const a = account as { password_must_change?: unknown; password_min?: unknown } | null;
  return a?.password_must_change === true ? passwordMinimum(a.password_min) : null;
}

/** Reports a preference the native side did not store; a child of the toasts. */
function PrefsFailure({ error }: { error: { text: string } | null }) {
  const { t } = useI18n();
  const toast = useToast();
  useEffect(() => {
    if (error) toast('danger', describeError(t, error.text));
  }, [error]); // eslint-disable-line react-hooks/exhaustive-deps
  return null;
}

/**
 * A link opened from outside while this device is enrolled: the welcome
 * screen that takes links is not shown, so the refusal is said here.
 */
function LinkWhileEnrolled({ enrolled }: { enrolled: boolean }) {
  const { t } = useI18n();
  const toast = useToast();
  useEffect(() => {
    if (!enrolled) return;
    return NativeApi.listen('enroll-link', () => toast('danger', describeError(t, 'this device is already enrolled')));
  }, [enrolled]); // eslint-disable-line react-hooks/exhaustive-deps
  return null;
}

function CrashFallback({ error }: { error: Error }) {
  const { t } = useI18n();
  return <Fatal message={error.message} reloadLabel={t('action.reload')} />;
}

function StartFailure({ error }: { error: string }) {
  const { t } = useI18n();
  return <Fatal message={describeError(t, error)} reloadLabel={t('action.reload')} />;
}

export function AppRoot() {
  const [prefsError, setPrefsError] = useState<{ text: string } | null>(null);
  const { prefs, setPrefs } = usePrefsStore(useCallback((text: string) => setPrefsError({ text }), []));
  const [info, setInfo] = useState<AppStatus | null>(null);
  const [startError, setStartError] = useState<string | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(() => window.location.hash === '#settings');
  const [signedIn, setSignedIn] = useState(false);
  const [passwordMin, setPasswordMin] = useState<number | null>(null);
  const [lockedAfter, setLockedAfter] = useState<number | null>(null);

  useEffect(() => blockDropNavigation(), []);
  const look = documentLook(prefs);
  useEffect(() => applyLook(look), [look.theme, look.lang, look.density]); // eslint-disable-line react-hooks/exhaustive-deps

  const takeStatus = useCallback((status: AppStatus) => {
    setInfo(status);
    setSignedIn(status.signed_in);
    if (status.signed_in) {
      NativeApi.authState().then(
        (account) => setPasswordMin(passwordMinOf(account)),
        () => undefined,
      );
    }
  }, []);

  const refreshInfo = useCallback(() => {
    NativeApi.appInfo().then((value) => {
      const status = asAppStatus(value);
      if (status) takeStatus(status);
    }, () => undefined);
  }, [takeStatus]);

  useEffect(() => {
    let gone = false;
    // The first status may fail while the native side is still starting:
    // retry a few times, then say so instead of spinning for ever.
    void withRetries(() => NativeApi.appInfo(), asAppStatus, undefined, () => gone).then((result) => {
      if (gone) return;
      if (result.ok) takeStatus(result.value);
      else setStartError(result.error);
    });
    return () => {
      gone = true;
    };
  }, [takeStatus]);

  const onLocked = useCallback(
    (minutes: number) => {
      setLockedAfter(minutes);
      setSettingsOpen(false);
      setSignedIn(false);
      refreshInfo();
    },
    [refreshInfo],
  );
  useIdleLock(signedIn && !incomingRoute && !callRoute, onLocked);
  // Signing out, a "signed-out" event and the idle lock all end here: no
  // decrypted picture or message outlives the session.
  useEffect(() => {
    if (signedIn) return;
    clearPictureCaches();
    forgetHeldAnswers();
  }, [signedIn]);

  const forgetThisDevice = useCallback(() => {
    const question = document.documentElement.lang === 'fr' ? "Retirer l'enrôlement de ce poste ?" : "Remove this device's enrollment?";
    if (!window.confirm(question)) return;
    NativeApi.forgetDevice()
      .catch(() => undefined)
      .then(() => {
        // Forgotten from the settings, the welcome screen comes next, not a
        // settings page of a device that is gone.
        setSettingsOpen(false);
        refreshInfo();
      });
  }, [refreshInfo]);

  const onSignedIn = useCallback(async () => {
    setLockedAfter(null);
    const account = await NativeApi.authState().catch(() => null);
    setPasswordMin(passwordMinOf(account));
    setSignedIn(true);
    refreshInfo();
  }, [refreshInfo]);

  const onSignedOut = useCallback(() => {
    setSignedIn(false);
    refreshInfo();
  }, [refreshInfo]);

  const openSettings = useCallback(() => setSettingsOpen(true), []);

  const screen = useMemo(() => {
    if (incomingRoute) return <IncomingCallWindow call={incomingRoute} />;
    if (callRoute) return <CallWindow call={callRoute} prefs={prefs} />;
    if (startError !== null && !info) return <StartFailure error={startError} />;
    if (!info) {
      return (
        <div className="cl-splash">
          <span className="vr-spinner" />
        </div>
      );
    }
    if (settingsOpen) return <SettingsScreen prefs={prefs} setPrefs={setPrefs} info={info} onBack={() => setSettingsOpen(false)} onForget={forgetThisDevice} />;
    if (info.enrolled) {
      if (info.status === 'pending') return <PendingApprovalScreen info={info} onSettings={openSettings} onApproved={takeStatus} onForget={forgetThisDevice} />;
      if (signedIn && passwordMin !== null)
        return (
          <PasswordChangeScreen
            info={info}
            min={passwordMin}
            onDone={() => setPasswordMin(null)}
            onSignedOut={() => {
              setPasswordMin(null);
              onSignedOut();
            }}
          />
        );
      if (signedIn) return <MessengerScreen info={info} prefs={prefs} onSettings={openSettings} onSignedOut={onSignedOut} />;
      return <SignInScreen info={info} lockedAfter={lockedAfter} onSettings={openSettings} onSignedIn={onSignedIn} onForget={forgetThisDevice} />;
    }
    return <WelcomeScreen info={info} onSettings={openSettings} onEnrolled={takeStatus} />;
  }, [info, startError, settingsOpen, signedIn, passwordMin, lockedAfter, prefs, setPrefs, forgetThisDevice, openSettings, takeStatus, onSignedIn, onSignedOut]);

  return (
    <I18nProvider lang={look.lang} dicts={dicts} platform={info?.platform ?? null}>
      <ToastProvider>
        <ErrorBoundary fallback={(error) => <CrashFallback error={error} />}>
          {screen}
          <SecurityKeyDialog />
          <PrefsFailure error={prefsError} />
          {!incomingRoute && !callRoute && <LinkWhileEnrolled enrolled={info?.enrolled === true} />}
        </ErrorBoundary>
      </ToastProvider>
    </I18nProvider>
  );
}

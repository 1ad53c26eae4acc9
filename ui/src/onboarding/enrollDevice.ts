import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { asAppStatus, type AppStatus } from '../app/root/appStatus';

/** Runs `enroll` and hands its status on; the failure text otherwise. */
export async function enrollDevice(link: string, deviceName: string): Promise<{ status: AppStatus } | { error: string }> {
  try {
    const status = asAppStatus(await NativeApi.enroll(link, deviceName));
    return status ? { status } : { error: 'internal' };
  } catch (e) {
    return { error: errorCode(e) };
  }
}

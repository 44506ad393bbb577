import type { DeviceState, RotationPolicy, ServiceStatus, SessionStatus, StartSessionArgs } from './bridge';

export const NO_CODE = '— — — — — — — — —';
export const NO_PUBLIC_ID = '— — — — — — —';

function groupNine(text: string): string {
  return text.length === 9 ? `${text.slice(0, 3)} ${text.slice(3, 6)} ${text.slice(6)}` : text;
}

export function stripDashes(code: string): string {
  return code.replaceAll('-', '');
}

/** The access code as "/v2" shows it: dashes removed, nine characters in three groups. */
export function displayCode(code: string | null | undefined): string {
  return code ? groupNine(stripDashes(code)) : NO_CODE;
}

/** A public ID from the device list: grouped when nine characters long, nothing removed. */
export function displayPublicId(id: string | null | undefined): string {
  return id ? groupNine(id) : NO_CODE;
}

export function maskPassword(password: string): string {
  return '•'.repeat(password.length === 0 ? 8 : password.length);
}

/** Minutes (not wrapped into hours), a colon and two-digit seconds. */
export function formatDuration(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function isOnline(status: string): boolean {
  return status === 'waiting' || status === 'paired' || status === 'reconnecting';
}

const HOME_STATUS_KEYS: Record<string, string> = {
  idle: 'host.status_idle',
  connecting: 'host.status_connecting',
  waiting: 'host.status_waiting',
  paired: 'host.status_connected',
  reconnecting: 'host.status_reconnecting',
  error: 'host.status_error'
};

export function homeStatusKey(status: string, paused: boolean): string {
  if (paused) return 'host.status_paused';
  return HOME_STATUS_KEYS[status] ?? 'host.status_idle';
}

const CONFIGURED_STATUS_KEYS: Record<string, string> = {
  paired: 'host.configured_status_paired',
  waiting: 'host.configured_status_waiting',
  connecting: 'host.configured_status_connecting',
  reconnecting: 'host.configured_status_reconnecting'
};

type Translate = (key: string, options?: { values?: Record<string, string> }) => string;

export function configuredStatusLabel(status: string, message: string | null, t: Translate): string {
  if (status === 'error') {
    const shown = message ? message : t('host.configured_status_error_fallback');
    return t('host.configured_status_error', { values: { message: shown } });
  }
  return t(CONFIGURED_STATUS_KEYS[status] ?? 'host.status_idle');
}

/** The status "/v2/configured" takes from a "service-status" event. */
export function statusFromServiceStatus(current: SessionStatus, s: ServiceStatus): SessionStatus {
  if (!s.connected) return 'idle';
  if (s.paired_with_viewer) return 'paired';
  if (s.connected_to_relay && (current === 'paired' || current === 'idle')) return 'waiting';
  return current;
}

/** An avatar address is shown only when it cannot reach anything but an image over TLS or inline. */
export function safeAvatarUrl(url: string): string | null {
  const text = url.trim();
  if (/^data:image\//i.test(text)) return text;
  try {
    return new URL(text).protocol === 'https:' ? text : null;
  } catch {
    return null;
  }
}

export function viewerInitial(name: string): string {
  const first = Array.from(name.trim())[0];
  return first ? first.toUpperCase() : '?';
}

export function orgInitial(name: string | null | undefined): string {
  const first = Array.from(name ?? '')[0];
  return first ? first.toUpperCase() : 'B';
}

export function platformFromUserAgent(ua: string): string {
  if (ua.includes('Mac')) return 'macos';
  if (ua.includes('Windows')) return 'windows';
  if (ua.includes('Linux')) return 'linux';
  return 'unknown';
}

export type Locale = 'en' | 'cs';

export function chooseLocale(stored: string | null, browserLanguage: string | null | undefined): Locale {
  if (stored === 'en' || stored === 'cs') return stored;
  const two = (browserLanguage ?? '').slice(0, 2).toLowerCase();
  return two === 'en' || two === 'cs' ? two : 'en';
}

/** The start arguments of "/v2" once the device state is known (null when it could not be read). */
export function homeStartArgs(opts: {
  signedIn: boolean;
  device: DeviceState | null;
  rotation: RotationPolicy;
  sessionCode: string | null;
  password: string;
}): StartSessionArgs {
  if (opts.signedIn && opts.device?.provisioned) return { mode: 'ticket', password: opts.password };
  if (!opts.rotation.rotate_code_on_disconnect && opts.sessionCode) {
    return { mode: 'anonymous', password: opts.password, desired_code: stripDashes(opts.sessionCode) };
  }
  return { mode: 'anonymous', password: opts.password };
}

import { describe, expect, it } from 'vitest';
import {
  chooseLocale,
  configuredStatusLabel,
  displayCode,
  displayPublicId,
  formatDuration,
  homeStartArgs,
  homeStatusKey,
  maskPassword,
  orgInitial,
  platformFromUserAgent,
  safeAvatarUrl,
  statusFromServiceStatus,
  viewerInitial
} from '../../src/lib/format';
import type { DeviceState, SessionStatus } from '../../src/lib/bridge';

describe('locale choice', () => {
  it.each([
    [null, 'cs-CZ', 'cs'],
    [null, 'de-DE', 'en'],
    ['cs', 'en-US', 'cs'],
    ['fr', 'cs-CZ', 'cs'],
    ['fr', 'de-DE', 'en'],
    ['en', 'cs-CZ', 'en'],
    [null, 'CS', 'cs'],
    [null, '', 'en'],
    [null, undefined, 'en']
  ])('stored %s, web view %s → %s', (stored, nav, want) => {
    expect(chooseLocale(stored, nav)).toBe(want);
  });
});

describe('ID and password display', () => {
  it.each([
    ['123-456-789', '123 456 789'],
    ['123456789', '123 456 789'],
    ['1234567890', '1234567890'],
    ['12-34', '1234'],
    [null, '— — — — — — — — —'],
    ['', '— — — — — — — — —']
  ])('code %s shows %s', (code, shown) => {
    expect(displayCode(code)).toBe(shown);
  });

  it.each([
    ['ABC123DEF', 'ABC 123 DEF'],
    ['12-345-67', '12- 345 -67'],
    ['12345678', '12345678'],
    [null, '— — — — — — — — —']
  ])('public id %s shows %s', (id, shown) => {
    expect(displayPublicId(id)).toBe(shown);
  });

  it.each([
    ['', 8],
    ['abc', 3],
    ['abcdefghjkmn', 12]
  ])('password %j masks to %i bullets', (pw, n) => {
    expect(maskPassword(pw)).toBe('•'.repeat(n));
  });
});

describe('status texts', () => {
  it.each([
    ['idle', false, 'host.status_idle'],
    ['waiting', false, 'host.status_waiting'],
    ['paired', false, 'host.status_connected'],
    ['connecting', false, 'host.status_connecting'],
    ['reconnecting', false, 'host.status_reconnecting'],
    ['error', false, 'host.status_error'],
    ['unknown', false, 'host.status_idle'],
    ['waiting', true, 'host.status_paused']
  ])('%s paused=%s → %s', (status, paused, key) => {
    expect(homeStatusKey(status, paused)).toBe(key);
  });

  const t = (key: string, o?: { values?: Record<string, string> }) => (o?.values ? `${key}(${JSON.stringify(o.values)})` : key);
  it.each([
    ['paired', null, 'host.configured_status_paired'],
    ['waiting', null, 'host.configured_status_waiting'],
    ['connecting', null, 'host.configured_status_connecting'],
    ['reconnecting', null, 'host.configured_status_reconnecting'],
    ['idle', null, 'host.status_idle'],
    ['error', 'boom', 'host.configured_status_error({"message":"boom"})'],
    ['error', null, 'host.configured_status_error({"message":"host.configured_status_error_fallback"})'],
    ['error', '', 'host.configured_status_error({"message":"host.configured_status_error_fallback"})']
  ])('configured %s / %s', (status, message, text) => {
    expect(configuredStatusLabel(status, message, t)).toBe(text);
  });

  it.each([
    ['paired', { connected: false, connected_to_relay: true, paired_with_viewer: true }, 'idle'],
    ['idle', { connected: true, connected_to_relay: true, paired_with_viewer: true }, 'paired'],
    ['idle', { connected: true, connected_to_relay: true, paired_with_viewer: false }, 'waiting'],
    ['paired', { connected: true, connected_to_relay: true, paired_with_viewer: false }, 'waiting'],
    ['connecting', { connected: true, connected_to_relay: true, paired_with_viewer: false }, 'connecting'],
    ['error', { connected: true, connected_to_relay: true, paired_with_viewer: false }, 'error'],
    ['waiting', { connected: true, connected_to_relay: false, paired_with_viewer: false }, 'waiting']
  ] as const)('service-status from %s', (current, s, want) => {
    expect(statusFromServiceStatus(current as SessionStatus, s)).toBe(want);
  });
});

describe('indicator fields', () => {
  it.each([
    [0, '0:00'],
    [7, '0:07'],
    [65, '1:05'],
    [750, '12:30'],
    [3660, '61:00'],
    [4502, '75:02']
  ])('%i s reads %s', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });

  it.each([
    ['https://cdn.example/a.png', 'https://cdn.example/a.png'],
    ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
    ['DATA:image/png;base64,AAAA', 'DATA:image/png;base64,AAAA'],
    ['http://cdn.example/a.png', null],
    ['javascript:alert(1)', null],
    ['data:text/html,<script>alert(1)</script>', null],
    ['file:///etc/passwd', null],
    ['/relative.png', null],
    ['not a url', null]
  ])('avatar %s → %s', (url, want) => {
    expect(safeAvatarUrl(url)).toBe(want);
  });

  it.each([
    ['  alice ', 'A'],
    ['', '?'],
    ['   ', '?'],
    ['éva', 'É'],
    ['😀x', '😀']
  ])('viewer initial of %j is %s', (name, want) => {
    expect(viewerInitial(name)).toBe(want);
  });

  it.each([
    ['acme', 'A'],
    ['', 'B'],
    [null, 'B']
  ])('organisation initial of %j is %s', (name, want) => {
    expect(orgInitial(name)).toBe(want);
  });
});

describe('setup platform', () => {
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'macos'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
    ['Mozilla/5.0 (X11; linux x86_64)', 'unknown'],
    ['', 'unknown']
  ])('%s → %s', (ua, want) => {
    expect(platformFromUserAgent(ua)).toBe(want);
  });
});

describe('start arguments of the home page', () => {
  const provisioned = { provisioned: true } as DeviceState;
  const anonymous = { provisioned: false } as DeviceState;
  const off = { rotate_code_on_disconnect: false, rotate_password_on_disconnect: false, lock_host_on_disconnect: false };
  const on = { ...off, rotate_code_on_disconnect: true };
  it.each([
    ['signed in, provisioned', true, provisioned, off, '123-456-789', { mode: 'ticket', password: 'pw' }],
    ['signed in, not provisioned', true, anonymous, off, '123-456-789', { mode: 'anonymous', password: 'pw', desired_code: '123456789' }],
    ['signed out, provisioned', false, provisioned, off, null, { mode: 'anonymous', password: 'pw' }],
    ['state unreadable', true, null, off, '123-456-789', { mode: 'anonymous', password: 'pw', desired_code: '123456789' }],
    ['codes rotate', false, anonymous, on, '123-456-789', { mode: 'anonymous', password: 'pw' }]
  ] as const)('%s', (_n, signedIn, device, rotation, sessionCode, want) => {
    expect(homeStartArgs({ signedIn, device, rotation, sessionCode, password: 'pw' })).toEqual(want);
  });
});

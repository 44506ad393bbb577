import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { StartSessionArgs } from '../../src/lib/bridge';
import { HostSession } from '../../src/lib/session.svelte';
import { FakeBridge } from './fake-bridge';

function policy(code: boolean, pw: boolean) {
  return { rotate_code_on_disconnect: code, rotate_password_on_disconnect: pw, lock_host_on_disconnect: false };
}

function makeSession(bridge: FakeBridge, opts: { canStart?: () => boolean } = {}) {
  const lines: string[] = [];
  const session = new HostSession({
    bridge,
    canStart: opts.canStart,
    diagLog: (l) => lines.push(l),
    buildArgs: async (): Promise<StartSessionArgs> => ({ mode: 'anonymous', password: session.adHocPassword })
  });
  return { session, lines };
}

// Lets queued promise callbacks run without moving the clock.
async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('snapshot rules', () => {
  it.each([
    { name: 'idle keeps the code when codes are kept', rotateCode: false, events: [{ status: 'waiting', code: '111-222-333' }, { status: 'idle', code: null }], code: '111-222-333' },
    { name: 'idle clears the code under rotate_code_on_disconnect', rotateCode: true, events: [{ status: 'waiting', code: '111-222-333' }, { status: 'idle', code: null }], code: null },
    { name: 'idle clears the code even when it carries one', rotateCode: true, events: [{ status: 'idle', code: '444-555-666' }], code: null },
    { name: 'an empty code keeps the last one', rotateCode: false, events: [{ status: 'waiting', code: '111-222-333' }, { status: 'paired', code: '' }], code: '111-222-333' },
    { name: 'a non-idle status keeps the code under the policy', rotateCode: true, events: [{ status: 'waiting', code: '111-222-333' }, { status: 'reconnecting', code: null }], code: '111-222-333' }
  ])('$name', async ({ rotateCode, events, code }) => {
    const bridge = new FakeBridge().answer('get_rotation_policy', () => policy(rotateCode, false));
    const { session } = makeSession(bridge);
    await session.init();
    for (const e of events) bridge.emit('session-event', e);
    expect(session.sessionCode).toBe(code);
  });

  it('takes status, message and a non-empty password; an empty password keeps the shown one', async () => {
    const bridge = new FakeBridge();
    const { session } = makeSession(bridge);
    await session.init();
    const initial = session.adHocPassword;
    bridge.emit('session-event', { status: 'error', message: 'relay down', password: '' });
    expect([session.status, session.statusMessage, session.adHocPassword, session.passwordFromBackend]).toEqual(['error', 'relay down', initial, false]);
    bridge.emit('session-event', { status: 'waiting', message: null, password: 'zzzz2222' });
    expect([session.status, session.statusMessage, session.adHocPassword, session.passwordFromBackend]).toEqual(['waiting', null, 'zzzz2222', true]);
  });

  it('shows a rejected-code hint for 30 s after the last event that carried one', async () => {
    const bridge = new FakeBridge();
    const { session } = makeSession(bridge);
    await session.init();
    bridge.emit('session-event', { status: 'waiting', rejected_code: '111222333' });
    vi.advanceTimersByTime(20_000);
    bridge.emit('session-event', { status: 'waiting', rejected_code: '444555666' });
    vi.advanceTimersByTime(29_999);
    expect(session.rejectedCodeHint).toBe('444555666');
    bridge.emit('session-event', { status: 'paired' });
    vi.advanceTimersByTime(1);
    expect(session.rejectedCodeHint).toBeNull();
  });

  it('seeds from last_session_event and logs the seed', async () => {
    const bridge = new FakeBridge().answer('last_session_event', () => ({ status: 'waiting', code: '123-456-789', password: 'abcdefgh' }));
    const { session, lines } = makeSession(bridge);
    await session.init();
    expect([session.status, session.sessionCode, session.adHocPassword]).toEqual(['waiting', '123-456-789', 'abcdefgh']);
    expect(lines).toContain('init: seeding status from last_session_event status=waiting');
    expect(lines).toContain('session-event status=waiting prev=idle code=true pw=true');
  });

  it('a failed seed and a failed policy read leave the defaults', async () => {
    const bridge = new FakeBridge()
      .answer('last_session_event', () => Promise.reject('pipe closed'))
      .answer('get_rotation_policy', () => Promise.reject('no'));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { session, lines } = makeSession(bridge);
    await session.init();
    expect(lines).toContain('init: last_session_event seed failed: pipe closed');
    expect(session.rotation).toEqual(policy(false, false));
    expect(warn).toHaveBeenCalledWith('get_rotation_policy failed; assuming defaults');
    warn.mockRestore();
  });
});

describe('automatic start', () => {
  it('a start never answered fails at 15 s with the time-out text and retries once at 30 s', async () => {
    const bridge = new FakeBridge().hang('start_session');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { session, lines } = makeSession(bridge);
    await session.init();
    const first = session.autoStartIfIdle();
    await settle();
    expect(session.starting).toBe(true);
    vi.advanceTimersByTime(14_999);
    await settle();
    expect(session.status).toBe('idle');
    vi.advanceTimersByTime(1);
    await first;
    expect(session.status).toBe('error');
    expect(session.statusMessage).toBe('Error: start_session timed out (host backend did not ack)');
    expect(session.starting).toBe(false);
    expect(lines).toContain('autoStartIfIdle: scheduling auto-retry in 30s (err=Error: start_session timed out (host backend did not ack))');
    expect(bridge.callsOf('start_session')).toHaveLength(1);

    // While the retry is pending, a status-watcher start gives up.
    await session.autoStartIfIdle();
    expect(lines).toContain('autoStartIfIdle BAIL autoRetryTimer armed (dedup)');
    expect(bridge.callsOf('start_session')).toHaveLength(1);

    vi.advanceTimersByTime(29_999);
    await settle();
    expect(bridge.callsOf('start_session')).toHaveLength(1);
    vi.advanceTimersByTime(1);
    await settle();
    expect(lines).toContain('autoStartIfIdle: auto-retry timer fired');
    expect(bridge.callsOf('start_session')).toHaveLength(2);
    warn.mockRestore();
  });

  it('a late answer after the time-out is ignored', async () => {
    let answer: (v: unknown) => void = () => {};
    const bridge = new FakeBridge().answer('start_session', () => new Promise((r) => (answer = r)));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { session } = makeSession(bridge);
    const run = session.autoStartIfIdle();
    await settle();
    vi.advanceTimersByTime(15_000);
    await run;
    answer(null);
    await settle();
    expect(session.status).toBe('error');
    expect(session.retryArmed).toBe(true);
    warn.mockRestore();
  });

  it('a backend failure shows its own text', async () => {
    const bridge = new FakeBridge().answer('start_session', () => Promise.reject('transport: connection refused'));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { session } = makeSession(bridge);
    await session.autoStartIfIdle();
    expect([session.status, session.statusMessage]).toEqual(['error', 'transport: connection refused']);
    warn.mockRestore();
  });

  it('leaving error through an event cancels the pending retry', async () => {
    const bridge = new FakeBridge().answer('start_session', () => Promise.reject('nope'));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { session, lines } = makeSession(bridge);
    await session.init();
    await session.autoStartIfIdle();
    expect(session.retryArmed).toBe(true);
    bridge.emit('session-event', { status: 'waiting', code: '123-456-789' });
    expect(session.retryArmed).toBe(false);
    expect(lines).toContain('session-event: cleared autoRetryTimer (left error)');
    vi.advanceTimersByTime(60_000);
    await settle();
    expect(bridge.callsOf('start_session')).toHaveLength(1);
    warn.mockRestore();
  });

  it.each([
    { name: 'canStart says no', canStart: false, status: 'idle', line: 'autoStartIfIdle BAIL canStart=false' },
    { name: 'status is waiting', canStart: true, status: 'waiting', line: 'autoStartIfIdle BAIL status=waiting' },
    { name: 'status is paired', canStart: true, status: 'paired', line: 'autoStartIfIdle BAIL status=paired' }
  ])('does not start when $name', async ({ canStart, status, line }) => {
    const bridge = new FakeBridge();
    const { session, lines } = makeSession(bridge, { canStart: () => canStart });
    await session.init();
    bridge.emit('session-event', { status });
    await session.autoStartIfIdle();
    expect(lines).toContain(line);
    expect(bridge.callsOf('start_session')).toHaveLength(0);
  });

  it('two overlapping starts send one start_session', async () => {
    let answer: (v: unknown) => void = () => {};
    const bridge = new FakeBridge().answer('start_session', () => new Promise((r) => (answer = r)));
    const { session, lines } = makeSession(bridge);
    const first = session.autoStartIfIdle();
    await session.autoStartIfIdle();
    expect(lines).toContain('autoStartIfIdle BAIL starting=true');
    answer(null);
    await first;
    expect(bridge.callsOf('start_session')).toHaveLength(1);
    expect(session.starting).toBe(false);
    expect(session.status).toBe('idle');
  });

  it.each([
    { rotatePw: true, reused: false },
    { rotatePw: false, reused: true }
  ])('rotate_password_on_disconnect=$rotatePw: the shown password reused=$reused', async ({ rotatePw, reused }) => {
    const bridge = new FakeBridge().answer('get_rotation_policy', () => policy(false, rotatePw));
    const { session } = makeSession(bridge);
    await session.init();
    const shown = session.adHocPassword;
    await session.autoStartIfIdle();
    const sent = (bridge.callsOf('start_session')[0].args as StartSessionArgs).password;
    expect(sent).toBe(session.adHocPassword);
    expect(sent === shown).toBe(reused);
  });

  it('a destroyed store neither listens nor schedules a retry', async () => {
    const bridge = new FakeBridge().answer('start_session', () => Promise.reject('nope'));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { session } = makeSession(bridge);
    await session.init();
    expect(bridge.listenerCount('session-event')).toBe(1);
    const run = session.autoStartIfIdle();
    session.destroy();
    await run;
    expect(bridge.listenerCount('session-event')).toBe(0);
    expect(session.retryArmed).toBe(false);
    warn.mockRestore();
  });
});

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ANONYMOUS_DEVICE, launch, openDesk, SHOTS, type FakeDeskConfig } from './harness';

let browser: Browser;
beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  browser = await launch();
});
afterAll(async () => browser?.close());

const ANONYMOUS: FakeDeskConfig = {
  answers: {
    device_state: { result: ANONYMOUS_DEVICE },
    auth_state: { result: { logged_in: false, email: null } },
    check_permissions: { result: { screen_recording: true, accessibility: true } },
    get_rotation_policy: { result: { rotate_code_on_disconnect: false, rotate_password_on_disconnect: false, lock_host_on_disconnect: false } }
  }
};
const ACCEPTED = { ...ANONYMOUS, storage: { 'bv-host-terms-accepted-version': '2026-06-26' } };

describe('home page', () => {
  it('"/" replaces itself with "/v2"; the terms gate holds every start until accepted', async () => {
    const desk = await openDesk(browser, '/', ANONYMOUS);
    const { page } = desk;
    await page.waitForURL('**/v2');
    await page.getByTestId('terms-gate').waitFor();
    expect(await page.getByText('Before you enable remote access').count()).toBe(1);
    await page.screenshot({ path: join(SHOTS, 'home-terms-gate.png') });
    expect(await desk.calls('start_session')).toHaveLength(0);

    await page.getByTestId('accept-terms').click();
    await page.getByTestId('share-card').waitFor();
    await expect.poll(() => desk.calls('start_session')).toHaveLength(1);
    const [start] = await desk.calls('start_session');
    const args = start.args.args as { mode: string; password: string; desired_code?: string };
    expect(args.mode).toBe('anonymous');
    expect(args.password).toMatch(/^[abcdefghjkmnpqrstuvwxyz23456789]{8}$/);
    expect(args).not.toHaveProperty('desired_code');
    expect(await page.evaluate(() => localStorage.getItem('bv-host-terms-accepted-version'))).toBe('2026-06-26');
    await page.screenshot({ path: join(SHOTS, 'home-share-card.png') });

    // Back never returns to "/".
    await page.goBack();
    expect(page.url()).toBe('about:blank');
    await desk.close();
  });

  it.each([
    ['2026-06-26', false],
    ['2025-01-01', true]
  ])('a stored terms version %s shows the gate: %s', async (version, gate) => {
    const desk = await openDesk(browser, '/v2', { ...ANONYMOUS, storage: { 'bv-host-terms-accepted-version': version } });
    await desk.page.getByTestId(gate ? 'terms-gate' : 'share-card').waitFor();
    await desk.close();
  });

  it('a waiting event shows the grouped code, copies it bare, and masks the password by its length', async () => {
    const desk = await openDesk(browser, '/v2', ACCEPTED);
    const { page } = desk;
    await page.getByTestId('share-card').waitFor();
    expect(await page.getByTestId('session-id').textContent()).toBe('— — — — — — — — —');
    expect(await page.getByTestId('copy-id').count()).toBe(0);
    expect(await page.getByTestId('password').textContent()).toBe('••••••••');

    await desk.emit('session-event', { status: 'waiting', code: '123-456-789', message: null, relay: null, password: 'abcdefghjkmn' });
    await expect.poll(() => page.getByTestId('session-id').textContent()).toBe('123 456 789');
    expect(await page.getByTestId('status-text').textContent()).toBe('Ready for connections');
    expect(await page.getByTestId('status-dot').getAttribute('data-online')).toBe('true');
    expect(await page.getByTestId('password').textContent()).toBe('•'.repeat(12));
    await page.screenshot({ path: join(SHOTS, 'home-waiting.png') });

    await page.getByTestId('copy-id').click();
    await page.locator('[data-testid="copy-id"] [data-testid="copied"]').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('123456789');

    await page.getByTestId('toggle-password').click();
    expect(await page.getByTestId('password').textContent()).toBe('abcdefghjkmn');
    await page.getByTestId('copy-password').click();
    // One marker per page: the check mark moves to the password button.
    await page.locator('[data-testid="copy-password"] [data-testid="copied"]').waitFor();
    expect(await page.locator('[data-testid="copy-id"] [data-testid="copied"]').count()).toBe(0);
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('abcdefghjkmn');
    await desk.close();
  });

  it('a rejected code shows the hint; a failed start after an error event shows the backend text', async () => {
    const desk = await openDesk(browser, '/v2', ACCEPTED);
    const { page } = desk;
    await page.getByTestId('share-card').waitFor();
    await desk.emit('session-event', { status: 'waiting', code: '987654321', rejected_code: '123456789' });
    await page.getByTestId('code-hint').waitFor();
    await desk.setAnswer('start_session', { error: 'transport: connection refused' });
    await desk.emit('session-event', { status: 'error', code: null, message: 'relay unreachable' });
    await expect.poll(() => page.getByTestId('status-message').textContent()).toBe('transport: connection refused');
    expect(await page.getByTestId('status-text').textContent()).toBe('Error');
    await desk.close();
  });

  it('sign-up refuses a 9-character password before sending; sign-in takes one character', async () => {
    const desk = await openDesk(browser, '/v2', ACCEPTED);
    const { page } = desk;
    await page.getByText('Sign in instead').click();
    await page.getByTestId('tab-signup').click();
    await page.locator('input[type=email]').fill('user@example.com');
    await page.locator('input[type=password]').fill('123456789');
    await page.getByTestId('form-submit').click();
    expect(await page.locator('input[type=password]').evaluate((e: HTMLInputElement) => e.validity.tooShort)).toBe(true);
    expect(await desk.calls('signup')).toHaveLength(0);

    await page.locator('input[type=password]').fill('1234567890');
    await page.getByTestId('form-submit').click();
    await page.getByTestId('form-info').waitFor();
    expect(await page.getByTestId('form-info').textContent()).toBe('Check your email for a verification link.');
    expect((await desk.calls('signup'))[0].args).toEqual({ email: 'user@example.com', password: '1234567890' });
    // The form is back on sign-in with the password emptied and the e-mail kept.
    expect(await page.locator('input[type=password]').inputValue()).toBe('');
    expect(await page.locator('input[type=email]').inputValue()).toBe('user@example.com');

    await desk.setAnswer('login', { error: 'invalid credentials' });
    await page.locator('input[type=password]').fill('x');
    await page.getByTestId('form-submit').click();
    await page.getByTestId('form-error').waitFor();
    expect(await page.getByTestId('form-error').textContent()).toBe('invalid credentials');
    expect((await desk.calls('login'))[0].args).toEqual({ email: 'user@example.com', password: 'x' });
    expect(await page.locator('input[type=password]').inputValue()).toBe('x');
    await desk.close();
  });

  it('signing in while an anonymous session runs ends it and starts in ticket mode on a provisioned device', async () => {
    const desk = await openDesk(browser, '/v2', ACCEPTED);
    const { page } = desk;
    await page.getByTestId('share-card').waitFor();
    await expect.poll(() => desk.calls('start_session')).toHaveLength(1);
    await desk.emit('session-event', { status: 'waiting', code: '111-222-333' });

    await desk.setAnswer('auth_state', { result: { logged_in: true, email: 'user@example.com' } });
    await desk.setAnswer('device_state', { result: { ...ANONYMOUS_DEVICE, provisioned: true, device_id: 'd1', organization_name: 'Example' } });
    await desk.setAnswer('list_my_devices', { result: [{ id: 'd1', display_name: 'Laptop', public_id: 'ABC123DEF' }] });
    await page.getByText('Sign in instead').click();
    await page.locator('input[type=email]').fill('user@example.com');
    await page.locator('input[type=password]').fill('secret');
    await page.getByTestId('form-submit').click();
    await page.getByTestId('signed-in-view').waitFor();
    await expect.poll(() => desk.calls('end_session')).toHaveLength(1);
    expect(await page.getByTestId('session-id').textContent()).toBe('ABC 123 DEF');
    expect(await page.getByTestId('device-name').textContent()).toBe('Laptop');

    await desk.emit('session-event', { status: 'idle', code: null });
    await expect.poll(() => desk.calls('start_session')).toHaveLength(2);
    expect(((await desk.calls('start_session'))[1].args.args as { mode: string }).mode).toBe('ticket');
    await page.screenshot({ path: join(SHOTS, 'home-signed-in.png') });
    await desk.close();
  });

  it('an unknown path is answered with the entry page, which shows 404', async () => {
    const desk = await openDesk(browser, '/no/such/page', ANONYMOUS);
    await desk.page.getByRole('heading', { name: '404' }).waitFor();
    await desk.page.screenshot({ path: join(SHOTS, 'not-found.png') });
    await desk.close();
  });

  it.each([
    ['cs-CZ', {}, 'Než povolíte vzdálený přístup'],
    ['de-DE', {}, 'Before you enable remote access'],
    ['en-US', { 'brimvale.host.locale': 'cs' }, 'Než povolíte vzdálený přístup'],
    ['de-DE', { 'brimvale.host.locale': 'fr' }, 'Before you enable remote access']
  ])('web view language %s with storage %j', async (locale, storage, title) => {
    const desk = await openDesk(browser, '/v2', { ...ANONYMOUS, locale, storage });
    await desk.page.getByText(title).waitFor();
    await desk.close();
  });
});

describe('colour mode', () => {
  it.each([
    [{}, 'dark'],
    [{ 'theme-mode': 'light' }, ''],
    [{ 'theme-mode': 'dark' }, 'dark']
  ])('stored %j gives the root class %j', async (storage, cls) => {
    const desk = await openDesk(browser, '/v2', { ...ANONYMOUS, storage });
    await desk.page.getByTestId('terms-gate').waitFor();
    await expect.poll(() => desk.page.evaluate(() => document.documentElement.className)).toBe(cls);
    await desk.close();
  });
});

describe('home page actions', () => {
  it('rotating the password ends the session and restarts with the noted code; its idle event starts nothing else', async () => {
    const desk = await openDesk(browser, '/v2', ACCEPTED);
    const { page } = desk;
    await expect.poll(() => desk.calls('start_session')).toHaveLength(1);
    await desk.emit('session-event', { status: 'waiting', code: '123-456-789', password: 'abcdefgh' });
    await expect.poll(() => page.getByTestId('session-id').textContent()).toBe('123 456 789');

    // The service answers the stop with an idle event while the rotation is still in flight.
    await page.evaluate(() => {
      const desk = (window as unknown as { brimvaleDesk: { invoke: (c: string, a?: unknown) => Promise<unknown> } }).brimvaleDesk;
      const inner = desk.invoke.bind(desk);
      desk.invoke = async (command, args) => {
        const result = await inner(command, args);
        if (command === 'end_session') (window as unknown as { __desk: { emit(e: string, p: unknown): void } }).__desk.emit('session-event', { status: 'idle', code: null });
        return result;
      };
    });
    await page.getByTestId('rotate-password').click();
    await expect.poll(() => desk.calls('start_session')).toHaveLength(2);
    const rotated = (await desk.calls('start_session'))[1].args.args as { mode: string; password: string; desired_code: string | null };
    expect(rotated.mode).toBe('anonymous');
    expect(rotated.desired_code).toBe('123456789');
    expect(rotated.password).not.toBe('abcdefgh');
    expect(rotated.password).toMatch(/^[abcdefghjkmnpqrstuvwxyz23456789]{8}$/);
    expect(await desk.calls('end_session')).toHaveLength(1);
    const diag = (await desk.calls('diag_log')).map((c) => c.args.msg);
    expect(diag).toContain('autoStartIfIdle BAIL starting=true');
    await page.getByTestId('toggle-password').click();
    expect(await page.getByTestId('password').textContent()).toBe(rotated.password);
    expect(await desk.calls('start_session')).toHaveLength(2);
    await desk.close();
  });

  it('pause ends the session and starts nothing until resumed', async () => {
    const desk = await openDesk(browser, '/v2', {
      answers: {
        ...ANONYMOUS.answers,
        auth_state: { result: { logged_in: true, email: 'user@example.com' } },
        list_my_devices: { result: [] }
      }
    });
    const { page } = desk;
    await page.getByTestId('signed-in-view').waitFor();
    await expect.poll(() => desk.calls('start_session')).toHaveLength(1);
    await desk.emit('session-event', { status: 'waiting', code: '123-456-789' });
    await page.getByTestId('pause').click();
    await expect.poll(() => desk.calls('end_session')).toHaveLength(1);
    await desk.emit('session-event', { status: 'idle', code: null });
    await expect.poll(() => page.getByTestId('status-text').textContent()).toBe('Paused');
    expect(await page.getByTestId('status-dot').getAttribute('data-online')).toBe('false');
    expect(await desk.calls('start_session')).toHaveLength(1);
    expect(await page.getByTestId('pause').textContent()).toContain('Resume');

    await page.getByTestId('pause').click();
    await expect.poll(() => desk.calls('start_session')).toHaveLength(2);
    expect(await page.getByTestId('status-text').textContent()).toBe('Idle');
    await desk.close();
  });

  it('a missing permission holds the start and disables pausing', async () => {
    const desk = await openDesk(browser, '/v2', {
      answers: {
        ...ANONYMOUS.answers,
        auth_state: { result: { logged_in: true, email: 'user@example.com' } },
        list_my_devices: { result: [] },
        check_permissions: { result: { screen_recording: false, accessibility: true } }
      },
      clock: true
    });
    const { page } = desk;
    await page.getByTestId('signed-in-view').waitFor();
    await expect.poll(() => desk.calls('check_permissions')).toHaveLength(1);
    await expect.poll(() => page.getByTestId('pause').isDisabled()).toBe(true);
    await desk.setAnswer('check_permissions', { result: { screen_recording: true, accessibility: true } });
    await page.clock.runFor(2_000);
    await expect.poll(() => page.getByTestId('pause').isDisabled()).toBe(false);
    // Nothing started while a permission was missing; the next status change may start.
    expect(await desk.calls('start_session')).toHaveLength(0);
    await desk.emit('session-event', { status: 'error', code: null, message: 'relay lost' });
    await expect.poll(() => desk.calls('start_session')).toHaveLength(1);
    await desk.close();
  });
});

describe('home page sign-in refresh', () => {
  it('registers a machine the device list does not know, and repeats every 15 s', async () => {
    const desk = await openDesk(browser, '/v2', {
      answers: {
        ...ANONYMOUS.answers,
        auth_state: { result: { logged_in: true, email: 'user@example.com' } },
        device_state: { result: { ...ANONYMOUS_DEVICE, device_id: 'd9' } },
        list_my_devices: { result: [{ id: 'd1', display_name: 'Other', public_id: '111222333' }] }
      },
      clock: true
    });
    const { page } = desk;
    await page.getByTestId('signed-in-view').waitFor();
    await expect.poll(() => desk.calls('register_machine')).toHaveLength(1);
    expect(await page.getByTestId('device-name').textContent()).toBe('This machine');
    expect(await page.getByTestId('session-id').textContent()).toBe('— — — — — — — — —');

    await desk.setAnswer('list_my_devices', { result: [{ id: 'd9', display_name: 'Laptop', public_id: '999888777' }] });
    await page.clock.runFor(15_000);
    await expect.poll(() => page.getByTestId('device-name').textContent()).toBe('Laptop');
    expect(await page.getByTestId('session-id').textContent()).toBe('999 888 777');
    expect(await desk.calls('auth_state')).toHaveLength(2);
    expect(await desk.calls('register_machine')).toHaveLength(1);

    await desk.setAnswer('auth_state', { result: { logged_in: false, email: null } });
    await page.clock.runFor(15_000);
    await page.getByTestId('anonymous-view').waitFor();
    await desk.close();
  });
});

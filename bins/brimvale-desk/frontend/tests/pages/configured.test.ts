import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ANONYMOUS_DEVICE, CONFIGURED_DEVICE, launch, openDesk, SHOTS, type FakeDeskConfig } from './harness';

let browser: Browser;
beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  browser = await launch();
});
afterAll(async () => browser?.close());

function configured(extra: Record<string, unknown> = {}): FakeDeskConfig {
  return {
    answers: {
      device_state: { result: { ...CONFIGURED_DEVICE, ...extra } },
      last_session_event: { result: { status: 'waiting', code: null, message: null, relay: null, password: 'seedpass' } },
      get_rotation_policy: { result: { rotate_code_on_disconnect: false, rotate_password_on_disconnect: false, lock_host_on_disconnect: false } }
    }
  };
}

describe('organisation-managed page', () => {
  it('shows the header, ID and footer, and the status label of each status', async () => {
    const desk = await openDesk(browser, '/v2/configured', configured());
    const { page } = desk;
    await page.getByTestId('public-id').waitFor();
    expect(await page.getByTestId('public-id').textContent()).toBe('123 456 789');
    expect(await page.getByTestId('org-name').textContent()).toBe('Example');
    expect(await page.getByTestId('org-initial').textContent()).toBe('E');
    expect(await page.getByTestId('configured-by').textContent()).toBe('Configured by Example');
    await expect.poll(() => page.getByTestId('version').textContent()).toBe('v1.2.3');
    expect(await page.getByTestId('deployment-name').textContent()).toBe('Reception');
    await page.getByTestId('copy-id').click();
    await page.locator('[data-testid="copy-id"] [data-testid="copied"]').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('123456789');

    const label = () => page.getByTestId('status-text').textContent();
    const steps: [string, unknown, string][] = [
      ['service-status', { connected: true, connected_to_relay: false, paired_with_viewer: false }, 'Ready for support'],
      ['service-status', { connected: true, connected_to_relay: true, paired_with_viewer: true }, 'Connected — support agent online'],
      ['service-status', { connected: true, connected_to_relay: true, paired_with_viewer: false }, 'Ready for support'],
      ['service-status', { connected: false, connected_to_relay: false, paired_with_viewer: false }, 'Idle'],
      ['service-status', { connected: true, connected_to_relay: true, paired_with_viewer: false }, 'Ready for support'],
      ['session-event', { status: 'connecting', code: null, message: null, relay: null }, 'Connecting to relay…'],
      ['service-status', { connected: true, connected_to_relay: true, paired_with_viewer: false }, 'Connecting to relay…'],
      ['session-event', { status: 'reconnecting', code: null, message: null, relay: null }, 'Reconnecting…'],
      ['session-event', { status: 'error', code: null, message: null, relay: null }, 'Error: see logs'],
      ['session-event', { status: 'error', code: null, message: 'relay refused', relay: null }, 'Error: relay refused']
    ];
    for (const [event, payload, text] of steps) {
      await desk.emit(event, payload);
      await expect.poll(label, { message: `${event} ${JSON.stringify(payload)}` }).toBe(text);
    }
    await page.screenshot({ path: join(SHOTS, 'configured.png') });
    // The page never starts a session by itself.
    expect(await desk.calls('start_session')).toHaveLength(0);
    await desk.close();
  });

  it('the help panel shows for 8 s after a request, then the button returns', async () => {
    const desk = await openDesk(browser, '/v2/configured', { ...configured(), clock: true });
    const { page } = desk;
    await page.getByTestId('get-help').click();
    await page.getByTestId('help-sent').waitFor();
    expect((await desk.calls('device_request_help'))[0].args).toEqual({ req: { message: null } });
    await page.screenshot({ path: join(SHOTS, 'configured-help.png') });
    await page.clock.runFor(7_999);
    expect(await page.getByTestId('help-sent').count()).toBe(1);
    await page.clock.runFor(1);
    await page.getByTestId('get-help').waitFor();
    expect(await page.getByTestId('help-sent').count()).toBe(0);

    await desk.setAnswer('device_request_help', { error: 'transport: timed out' });
    await page.getByTestId('get-help').click();
    await expect.poll(() => page.getByTestId('help-error').textContent()).toBe('transport: timed out');
    await desk.close();
  });

  it.each([
    ['a seeded password is posted as it is', 'seedpass'],
    ['without a seeded password a fresh one goes to the service, then the conductor', null]
  ])('%s', async (_name, seeded) => {
    const config = configured();
    config.answers!.last_session_event = { result: seeded ? { status: 'waiting', code: null, message: null, relay: null, password: seeded } : null };
    const desk = await openDesk(browser, '/v2/configured', config);
    const { page } = desk;
    await page.getByTestId('public-id').waitFor();
    await expect.poll(() => desk.calls('device_post_ad_hoc_password')).toHaveLength(1);
    const calls = await desk.calls();
    const posted = calls.find((c) => c.command === 'device_post_ad_hoc_password')!.args.password as string;
    const seedIndex = calls.findIndex((c) => c.command === 'last_session_event');
    const postIndex = calls.findIndex((c) => c.command === 'device_post_ad_hoc_password');
    expect(seedIndex).toBeGreaterThanOrEqual(0);
    expect(seedIndex).toBeLessThan(postIndex);
    await page.getByTestId('toggle-password').click();
    expect(await page.getByTestId('password').textContent()).toBe(posted);
    const rotations = calls.filter((c) => c.command === 'rotate_password');
    if (seeded) {
      expect(posted).toBe(seeded);
      expect(rotations).toHaveLength(0);
    } else {
      expect(posted).toMatch(/^[abcdefghjkmnpqrstuvwxyz23456789]{8}$/);
      expect(rotations.map((c) => c.args)).toEqual([{ password: posted }]);
      expect(calls.findIndex((c) => c.command === 'rotate_password')).toBeLessThan(postIndex);
    }
    await desk.close();
  });

  it('the rotate button sends the new password to the service and then the conductor', async () => {
    const desk = await openDesk(browser, '/v2/configured', configured());
    const { page } = desk;
    await expect.poll(() => desk.calls('device_post_ad_hoc_password')).toHaveLength(1);
    await desk.setAnswer('rotate_password', { error: 'open ui pipe: refused' });
    await page.getByTestId('rotate-password').click();
    await expect.poll(() => desk.calls('device_post_ad_hoc_password')).toHaveLength(2);
    const fresh = (await desk.calls('rotate_password'))[0].args.password;
    expect((await desk.calls('device_post_ad_hoc_password'))[1].args.password).toBe(fresh);
    expect(fresh).not.toBe('seedpass');
    await desk.close();
  });

  it('the deprovision watch signs out only while the service answers', async () => {
    const desk = await openDesk(browser, '/v2/configured', { ...configured(), clock: true });
    const { page } = desk;
    await page.getByTestId('public-id').waitFor();
    await desk.setAnswer('device_state', { result: ANONYMOUS_DEVICE });
    await page.clock.runFor(10_000);
    await desk.emit('service-status', { connected: false, connected_to_relay: false, paired_with_viewer: false, active_user_session: null });
    await page.clock.runFor(10_000);
    expect(await desk.calls('logout')).toHaveLength(0);
    expect(new URL(page.url()).pathname).toBe('/v2/configured');

    await desk.emit('service-status', { connected: true, connected_to_relay: true, paired_with_viewer: false, active_user_session: 1 });
    await page.clock.runFor(10_000);
    await page.waitForURL('**/v2');
    const diag = (await desk.calls('diag_log')).map((c) => c.args.msg);
    expect(diag).toContain('/v2/configured → /v2 (device deprovisioned; host went anonymous)');
    expect(await desk.calls('logout')).toHaveLength(1);
    await desk.close();
  });

  it.each([
    ['not provisioned', { provisioned: false, configured: false }, 'load-error', 'Host is not provisioned. Drop a brimvale.config.json sidecar or use Setup to enter an install token.'],
    ['no public ID, no organisation name', { public_id: null, public_id_raw: null, organization_name: '' }, 'public-id', '— — — — — — —']
  ])('%s', async (_name, extra, testId, text) => {
    const desk = await openDesk(browser, '/v2/configured', configured(extra));
    const { page } = desk;
    await page.getByTestId(testId).waitFor();
    expect((await page.getByTestId(testId).textContent())?.trim()).toContain(text);
    if (testId === 'public-id') {
      expect(await page.getByTestId('org-initial').textContent()).toBe('B');
      expect(await page.getByTestId('copy-id').count()).toBe(0);
    }
    await desk.close();
  });
});

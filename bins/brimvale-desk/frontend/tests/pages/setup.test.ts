import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ANONYMOUS_DEVICE, CONFIGURED_DEVICE, launch, openDesk, SHOTS } from './harness';

let browser: Browser;
beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  browser = await launch();
});
afterAll(async () => browser?.close());

describe('setup page', () => {
  it('sends the trimmed token and one fingerprint across binds; a blank token sends nothing', async () => {
    const desk = await openDesk(browser, '/v2/setup', {
      answers: { device_state: { result: ANONYMOUS_DEVICE }, provision_device: { result: CONFIGURED_DEVICE } }
    });
    const { page } = desk;
    const platform = await page.evaluate(() => navigator.platform);
    await expect.poll(() => page.locator('#display-name').inputValue()).toBe(platform || 'Brimvale Host');
    await page.screenshot({ path: join(SHOTS, 'setup.png') });

    await page.locator('#install-token').fill('   ');
    expect(await page.getByTestId('bind').isDisabled()).toBe(true);
    await page.locator('#install-token').press('Enter');

    for (const token of ['  tok-123  ', 'tok-456']) {
      await page.locator('#install-token').fill(token);
      await page.getByTestId('bind').click();
      await page.waitForURL('**/v2/configured');
      await page.goto(new URL('/v2/setup', page.url()).href);
      await page.locator('#install-token').waitFor();
    }
    const binds = (await desk.calls('provision_device')).map((c) => c.args.req as Record<string, string>);
    expect(binds.map((r) => r.install_token)).toEqual(['tok-123', 'tok-456']);
    expect(binds[0].fingerprint).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(binds[1].fingerprint).toBe(binds[0].fingerprint);
    expect(binds[0].platform).toBe('linux');
    expect(binds[0].display_name).toBe(platform.trim() || 'Brimvale Host');
    await desk.close();
  });

  it('shows a failed bind and stays', async () => {
    const desk = await openDesk(browser, '/v2/setup', {
      answers: { device_state: { result: { ...ANONYMOUS_DEVICE, display_name: 'Reception PC' } }, provision_device: { error: 'provision rejected: token expired' } }
    });
    const { page } = desk;
    await expect.poll(() => page.locator('#display-name').inputValue()).toBe('Reception PC');
    await page.locator('#display-name').fill('  ');
    await page.locator('#display-name').fill(' Desk 7 ');
    await page.locator('#install-token').fill('tok');
    await page.getByTestId('bind').click();
    await expect.poll(() => page.getByTestId('bind-error').textContent()).toBe('provision rejected: token expired');
    expect(((await desk.calls('provision_device'))[0].args.req as Record<string, string>).display_name).toBe('Desk 7');
    expect(new URL(page.url()).pathname).toBe('/v2/setup');
    await desk.close();
  });

  it('the clear-binding confirmation lasts 4 s; a second click inside it clears', async () => {
    const desk = await openDesk(browser, '/v2/setup', { answers: { device_state: { result: CONFIGURED_DEVICE } }, clock: true });
    const { page } = desk;
    const button = page.getByTestId('clear-binding');
    await button.waitFor();
    expect(await page.getByTestId('binding-line').textContent()).toBe('Example · Reception');
    await button.click();
    await expect.poll(() => button.textContent()).toContain('Click again to confirm');
    expect(await button.getAttribute('data-variant')).toBe('destructive');
    await page.clock.runFor(4_000);
    await expect.poll(() => button.textContent()).toContain('Clear binding');
    expect(await desk.calls('clear_device')).toHaveLength(0);

    await button.click();
    await page.clock.runFor(3_999);
    await desk.setAnswer('device_state', { result: ANONYMOUS_DEVICE });
    await button.click();
    await page.getByTestId('already-provisioned').waitFor({ state: 'detached' });
    expect(await desk.calls('clear_device')).toHaveLength(1);
    await desk.close();
  });
});

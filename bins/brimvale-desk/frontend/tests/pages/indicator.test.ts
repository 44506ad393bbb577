import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, openDesk, SHOTS } from './harness';

let browser: Browser;
beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  browser = await launch();
});
afterAll(async () => browser?.close());

function query(params: Record<string, string>) {
  return '/v2/indicator?' + new URLSearchParams(params).toString();
}

describe('indicator page', () => {
  it('counts the duration from its opening in minutes and seconds', async () => {
    const desk = await openDesk(browser, query({ code: '123456789', name: 'Alice Smith', phone: '+420 123 456', avatar: '' }), { clock: true });
    const { page } = desk;
    await page.setViewportSize({ width: 280, height: 150 });
    const duration = page.getByTestId('duration');
    await expect.poll(() => duration.textContent()).toBe('Duration 0:00');
    expect(await page.getByTestId('viewer-name').textContent()).toBe('Alice Smith');
    expect(await page.getByTestId('viewer-phone').textContent()).toBe('+420 123 456');
    expect(await page.getByTestId('session-code').textContent()).toBe('Session ID: 123456789');
    expect(await page.getByTestId('avatar-initial').textContent()).toBe('A');
    await page.screenshot({ path: join(SHOTS, 'indicator.png') });
    await page.clock.runFor(65_000);
    await expect.poll(() => duration.textContent()).toBe('Duration 1:05');
    await page.clock.runFor(3_660_000 - 65_000);
    await expect.poll(() => duration.textContent()).toBe('Duration 61:00');
    await desk.close();
  });

  it('with no parameters shows "?", "Anonymous connection" and the duration only', async () => {
    const desk = await openDesk(browser, query({ code: '', name: '', phone: '', avatar: '' }));
    const { page } = desk;
    await page.getByTestId('duration').waitFor();
    expect(await page.getByTestId('avatar-initial').textContent()).toBe('?');
    expect(await page.getByTestId('viewer-name').textContent()).toBe('Anonymous connection');
    expect(await page.getByTestId('viewer-phone').count()).toBe(0);
    expect(await page.getByTestId('session-code').count()).toBe(0);
    await desk.close();
  });

  it('closes itself on a status other than paired, not on paired or an empty status', async () => {
    const desk = await openDesk(browser, query({ name: 'Bob' }));
    const { page } = desk;
    await page.getByTestId('duration').waitFor();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __desk: { listenerCount(e: string): number } }).__desk.listenerCount('session-event'))).toBe(1);
    await desk.emit('session-event', { status: 'paired', viewer_name: 'Bob' });
    await desk.emit('session-event', { status: '' });
    expect(await desk.windowOps()).toEqual([]);
    await page.getByTestId('dismiss').click();
    await expect.poll(() => desk.windowOps()).toEqual(['hide']);
    await desk.emit('session-event', { status: 'IDLE' });
    await expect.poll(() => desk.windowOps()).toEqual(['hide', 'destroy']);
    await desk.close();
  });

  it.each([
    ['https://cdn.example/a.png', true],
    ['data:image/png;base64,iVBORw0KGgo=', true],
    ['http://cdn.example/a.png', false],
    ['javascript:alert(1)', false],
    ['data:text/html,<script>alert(1)</script>', false]
  ])('avatar %s is shown as an image: %s', async (avatar, shown) => {
    const name = '<img src=x onerror=alert(1)>Eve';
    const desk = await openDesk(browser, query({ name, avatar }));
    const { page } = desk;
    await page.getByTestId('duration').waitFor();
    expect(await page.getByTestId('viewer-name').textContent()).toBe(name);
    expect(await page.locator('img[src="x"]').count()).toBe(0);
    if (shown) expect(await page.getByTestId('avatar-image').getAttribute('src')).toBe(avatar);
    else expect(await page.getByTestId('avatar-initial').textContent()).toBe('<');
    await desk.close();
  });
});

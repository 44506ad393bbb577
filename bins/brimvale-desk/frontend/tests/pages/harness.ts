import { readFile } from 'node:fs/promises';
import { extname, join, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

// Pages are served the way the desk serves its embedded assets: exact path, then path + ".html",
// then path + "/index.html", then "/index.html". A *.localhost origin is a secure context.
export const ORIGIN = 'http://desk.localhost';
const BUILD = resolve(process.env.BRIMVALE_FRONTEND_OUT || join(import.meta.dirname, '../../build'));
export const SHOTS = resolve(process.env.BRIMVALE_FRONTEND_SHOTS || join(import.meta.dirname, 'screenshots'));

const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.png': 'image/png'
};

async function readAsset(path: string): Promise<{ body: Buffer; type: string } | null> {
  const full = resolve(BUILD, '.' + path);
  if (!full.startsWith(BUILD + '/')) return null;
  try {
    return { body: await readFile(full), type: TYPES[extname(full)] ?? 'application/octet-stream' };
  } catch {
    return null;
  }
}

export async function serveAsset(pathname: string) {
  for (const candidate of [pathname, `${pathname}.html`, `${pathname.replace(/\/$/, '')}/index.html`, '/index.html']) {
    const found = await readAsset(candidate);
    if (found) return found;
  }
  throw new Error('the build folder has no index.html');
}

export async function launch(): Promise<Browser> {
  const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: process.env.BRIMVALE_CHROMIUM || '/usr/bin/chromium', args });
}

export type Answer = { result?: unknown } | { error: string } | { hang: true };

export interface FakeDeskConfig {
  answers?: Record<string, Answer>;
  version?: string;
  storage?: Record<string, string>;
}

export interface DeskCall {
  command: string;
  args: Record<string, unknown>;
}

// Runs in the page before its scripts: a scripted desk bridge that records calls and window
// operations and lets the test emit events.
function installFakeDesk(config: FakeDeskConfig) {
  if (!location.protocol.startsWith('http')) return;
  const answers: Record<string, Answer> = { ...(config.answers ?? {}) };
  const listeners: Record<string, Set<(p: unknown) => void>> = {};
  // Records live in session storage so that they survive the page's own navigations.
  const record = (key: string, value: unknown) => {
    const list = JSON.parse(sessionStorage.getItem(key) ?? '[]');
    list.push(value);
    sessionStorage.setItem(key, JSON.stringify(list));
  };
  const read = (key: string) => JSON.parse(sessionStorage.getItem(key) ?? '[]');
  const state = {
    get calls(): DeskCall[] {
      return read('fake-desk-calls');
    },
    get windowOps(): string[] {
      return read('fake-desk-window-ops');
    },
    setAnswer(command: string, a: Answer) {
      answers[command] = a;
    },
    emit(event: string, payload: unknown) {
      for (const h of listeners[event] ?? []) h(payload);
    },
    listenerCount(event: string) {
      return listeners[event]?.size ?? 0;
    }
  };
  if (!sessionStorage.getItem('fake-desk-seeded')) {
    sessionStorage.setItem('fake-desk-seeded', '1');
    for (const [k, v] of Object.entries(config.storage ?? {})) localStorage.setItem(k, v);
  }
  (window as unknown as { __desk: typeof state }).__desk = state;
  (window as unknown as { brimvaleDesk: unknown }).brimvaleDesk = {
    invoke(command: string, args: Record<string, unknown> = {}) {
      record('fake-desk-calls', { command, args });
      const a = answers[command];
      if (!a) return Promise.resolve(null);
      if ('hang' in a) return new Promise(() => {});
      if ('error' in a) return Promise.reject(a.error);
      return Promise.resolve(JSON.parse(JSON.stringify(a.result ?? null)));
    },
    listen(event: string, handler: (p: unknown) => void) {
      (listeners[event] ??= new Set()).add(handler);
      return Promise.resolve(() => listeners[event].delete(handler));
    },
    currentWindow() {
      return {
        hide: () => (record('fake-desk-window-ops', 'hide'), Promise.resolve()),
        destroy: () => (record('fake-desk-window-ops', 'destroy'), Promise.resolve())
      };
    },
    appVersion: () => Promise.resolve(config.version ?? '1.2.3'),
    openUrl: (url: string) => (record('fake-desk-opened', url), Promise.resolve())
  };
}

export interface DeskPage {
  context: BrowserContext;
  page: Page;
  calls(command?: string): Promise<DeskCall[]>;
  emit(event: string, payload: unknown): Promise<void>;
  setAnswer(command: string, a: Answer): Promise<void>;
  windowOps(): Promise<string[]>;
  close(): Promise<void>;
}

export async function openDesk(
  browser: Browser,
  path: string,
  config: FakeDeskConfig & { locale?: string; clock?: boolean; inDesk?: boolean } = {}
): Promise<DeskPage> {
  const context = await browser.newContext({ locale: config.locale ?? 'en-US', viewport: { width: 380, height: 640 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
  await context.route(`${ORIGIN}/**`, async (route) => {
    const { body, type } = await serveAsset(new URL(route.request().url()).pathname);
    await route.fulfill({ status: 200, body, contentType: type });
  });
  if (config.inDesk !== false) await context.addInitScript(installFakeDesk, config);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (config.clock) {
    // Time moves only when the test moves it.
    await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
  }
  await page.goto(ORIGIN + path);
  return {
    context,
    page,
    calls: async (command) => {
      const all = await page.evaluate(() => (window as unknown as { __desk: { calls: DeskCall[] } }).__desk.calls);
      return command ? all.filter((c) => c.command === command) : all;
    },
    emit: (event, payload) =>
      page.evaluate(([e, p]) => (window as unknown as { __desk: { emit(e: string, p: unknown): void } }).__desk.emit(e as string, p), [event, payload] as const),
    setAnswer: (command, a) =>
      page.evaluate(([c, x]) => (window as unknown as { __desk: { setAnswer(c: string, a: unknown): void } }).__desk.setAnswer(c as string, x), [command, a] as const),
    windowOps: () => page.evaluate(() => (window as unknown as { __desk: { windowOps: string[] } }).__desk.windowOps),
    close: async () => {
      await context.close();
      if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
    }
  };
}

/** The device state of a machine that is neither provisioned nor configured. */
export const ANONYMOUS_DEVICE = {
  provisioned: false,
  configured: false,
  device_id: null,
  public_id_raw: null,
  public_id: null,
  display_name: null,
  organization_id: null,
  organization_name: null,
  organization_logo_url: null,
  deployment_config_id: null,
  deployment_config_name: null,
  deployment_logo_url: null
};

export const CONFIGURED_DEVICE = {
  ...ANONYMOUS_DEVICE,
  provisioned: true,
  configured: true,
  device_id: 'dev-1',
  public_id_raw: '123456789',
  public_id: '123 456 789',
  display_name: 'Front desk PC',
  organization_id: 'org-1',
  organization_name: 'Example',
  deployment_config_id: 'dep-1',
  deployment_config_name: 'Reception'
};

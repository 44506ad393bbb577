// The page↔shell bridge script, applied as the desk's web view applies it, to a stand-in for
// the page's window whose message handlers answer as the shell does.
import { readFileSync } from 'node:fs';
import { describe, expect, it, vi } from 'vitest';

const script = readFileSync(new URL('../../shell/desk-bridge.js', import.meta.url), 'utf8');
const handlers = { window: 'brimvaleWindow', invoke: 'brimvaleInvoke', openUrl: 'brimvaleOpenUrl' };

type Answer = (message: unknown) => string;

class StandInElement {
  constructor(
    readonly href: string,
    private readonly attributes: Record<string, string> = {}
  ) {}
  closest(selector: string) {
    return selector === 'a[href]' && this.href ? this : null;
  }
  getAttribute(name: string) {
    return this.attributes[name] ?? null;
  }
}

// A page's window with the shell's handlers answering by `answers` (none: not in the desk).
function page(full: boolean, answers: Partial<Record<keyof typeof handlers, Answer>> = {}) {
  const posted: Array<[string, unknown]> = [];
  const clicks: Array<(e: unknown) => void> = [];
  const messageHandlers: Record<string, { postMessage(m: unknown): Promise<unknown> }> = {};
  for (const [key, answer] of Object.entries(answers)) {
    const name = handlers[key as keyof typeof handlers];
    messageHandlers[name] = {
      postMessage: (message) => {
        posted.push([name, message]);
        return Promise.resolve(answer!(message));
      }
    };
  }
  const win: Record<string, unknown> = {
    webkit: { messageHandlers },
    document: { addEventListener: (type: string, listener: (e: unknown) => void) => type === 'click' && clicks.push(listener) },
    location: { href: 'brimvale://app/v2/home' },
    Element: StandInElement
  };
  const install = (0, eval)(script) as (config: unknown, window: unknown) => void;
  install({ label: 'main', version: '9.9.9', full, handlers }, win);
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const desk = win.brimvaleDesk as any;
  const deliver = win.__brimvaleDeskDeliver as (event: string, payload: string) => void;
  return { win, desk, deliver, posted, clicks };
}

describe('desk bridge', () => {
  it('tells the window label and the app version', async () => {
    const { desk } = page(true);
    expect(desk.currentWindow().label).toBe('main');
    expect(desk.currentWindow.label).toBe('main');
    await expect(desk.appVersion()).resolves.toBe('9.9.9');
    expect(Object.isFrozen(desk)).toBe(true);
  });

  it('sends a command with its arguments as JSON and follows the answer', async () => {
    const { desk, posted } = page(true, {
      invoke: (m) => ((m as { cmd: string }).cmd === 'ok' ? '1{"a":[1,2]}' : '0"Command nope not found"')
    });
    await expect(desk.invoke('ok', { x: 'y' })).resolves.toEqual({ a: [1, 2] });
    await expect(desk.invoke('nope')).rejects.toBe('Command nope not found');
    expect(posted).toEqual([
      ['brimvaleInvoke', { cmd: 'ok', args: '{"x":"y"}' }],
      ['brimvaleInvoke', { cmd: 'nope', args: '{}' }]
    ]);
  });

  it('hides and closes its own window through the window handler', async () => {
    const { desk, posted } = page(false, { window: () => '1null' });
    await expect(desk.currentWindow().hide()).resolves.toBeUndefined();
    await expect(desk.currentWindow().destroy()).resolves.toBeUndefined();
    expect(posted).toEqual([
      ['brimvaleWindow', 'hide'],
      ['brimvaleWindow', 'destroy']
    ]);
  });

  it('hands each delivered payload to the listeners until they stop, dropping unreadable ones', async () => {
    const { desk, deliver } = page(false);
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const got: unknown[] = [];
    const stop = await desk.listen('session-event', (p: unknown) => got.push(p));
    await desk.listen('session-event', () => {
      throw new Error('a failing listener does not stop the others');
    });
    deliver('session-event', '{"kind":"ended"}');
    deliver('session-event', '{not json');
    deliver('other', '1');
    stop();
    deliver('session-event', '2');
    expect(got).toEqual([{ kind: 'ended' }]);
    expect(logged).toHaveBeenCalledTimes(2);
    logged.mockRestore();
    await expect(desk.listen('x', 'not a function')).rejects.toBe('handler is not a function');
  });

  it('gives a limited window neither commands nor links', () => {
    const { desk, clicks } = page(false, { invoke: () => '1null', openUrl: () => '1null' });
    expect([typeof desk.invoke, typeof desk.openUrl, typeof desk.listen]).toEqual(['undefined', 'undefined', 'function']);
    expect(clicks).toHaveLength(0);
  });

  it('rejects calls when the shell is not there', async () => {
    const { desk } = page(true);
    await expect(desk.invoke('get_rotation_policy')).rejects.toBe('bridge unavailable');
    await expect(desk.openUrl('https://example.com/')).rejects.toBe('bridge unavailable');
  });

  it('sends links meant for a new context to the system, for its schemes only', async () => {
    const cases: Array<{ href: string; target?: string; keys?: Record<string, boolean>; button?: number; opened?: string }> = [
      { href: 'https://example.com/a', target: '_blank', opened: 'https://example.com/a' },
      { href: 'mailto:help@example.com', keys: { ctrlKey: true }, opened: 'mailto:help@example.com' },
      { href: '/v2/settings', keys: { shiftKey: true }, opened: undefined },
      { href: 'javascript:alert(1)', target: '_blank', opened: undefined },
      { href: 'https://example.com/b', opened: undefined },
      { href: 'https://example.com/c', target: '_blank', keys: { metaKey: true }, opened: undefined },
      { href: 'https://example.com/d', target: '_blank', button: 1, opened: undefined }
    ];
    for (const c of cases) {
      const { posted, clicks } = page(true, { openUrl: () => '1null' });
      let prevented = false;
      clicks[0]({
        defaultPrevented: false,
        button: c.button ?? 0,
        ctrlKey: false,
        shiftKey: false,
        metaKey: false,
        altKey: false,
        ...c.keys,
        target: new StandInElement(c.href, c.target ? { target: c.target } : {}),
        preventDefault: () => {
          prevented = true;
        }
      });
      expect({ href: c.href, posted, prevented }).toEqual({
        href: c.href,
        posted: c.opened ? [['brimvaleOpenUrl', c.opened]] : [],
        prevented: c.opened !== undefined
      });
    }
  });
});

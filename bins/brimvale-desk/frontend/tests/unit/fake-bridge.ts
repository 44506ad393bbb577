import type { DeskBridge } from '../../src/lib/bridge';

type Answer = (args: Record<string, unknown>) => unknown | Promise<unknown>;

/** A scripted stand-in for the desk's bridge: answers per command, records calls, emits events. */
export class FakeBridge implements DeskBridge {
  calls: { command: string; args: Record<string, unknown> }[] = [];
  answers = new Map<string, Answer>();
  #listeners = new Map<string, Set<(p: unknown) => void>>();

  answer(command: string, fn: Answer): this {
    this.answers.set(command, fn);
    return this;
  }

  /** A command that never answers. */
  hang(command: string): this {
    return this.answer(command, () => new Promise(() => {}));
  }

  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ command, args });
    const fn = this.answers.get(command);
    if (!fn) return null as T;
    return (await fn(args)) as T;
  }

  async listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
    const set = this.#listeners.get(event) ?? new Set();
    this.#listeners.set(event, set);
    const h = handler as (p: unknown) => void;
    set.add(h);
    return () => set.delete(h);
  }

  emit(event: string, payload: unknown): void {
    for (const h of this.#listeners.get(event) ?? []) h(payload);
  }

  listenerCount(event: string): number {
    return this.#listeners.get(event)?.size ?? 0;
  }

  currentWindow() {
    return { hide: async () => {}, destroy: async () => {} };
  }
  async appVersion() {
    return '0.0.0';
  }
  async openUrl() {}
}

import { deskBridge, errorText, type DeskBridge, type RotationPolicy, type SessionSnapshot, type SessionStatus, type StartSessionArgs } from './bridge';
import { AUTO_RETRY_DELAY_MS, REJECTED_HINT_MS, START_ACK_TIMEOUT_MS } from './constants';
import { generateAdHocPassword } from './password';

export const START_TIMEOUT_MESSAGE = 'start_session timed out (host backend did not ack)';

export interface HostSessionOptions {
  buildArgs: () => Promise<StartSessionArgs>;
  canStart?: () => boolean;
  diagLog?: (line: string) => void;
  /** Tests hand in a bridge; the pages use the desk's. */
  bridge?: DeskBridge;
}

const NO_ROTATION: RotationPolicy = {
  rotate_code_on_disconnect: false,
  rotate_password_on_disconnect: false,
  lock_host_on_disconnect: false
};

/** Races a promise against a timer; the loser's outcome is ignored and the timer is cleared. */
function withTimeout<T>(work: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    work.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      }
    );
  });
}

/** The code-mode session as one page sees it; one instance per page. */
export class HostSession {
  status = $state<SessionStatus>('idle');
  statusMessage = $state<string | null>(null);
  sessionCode = $state<string | null>(null);
  adHocPassword = $state(generateAdHocPassword());
  /** True once a snapshot brought the password the host service holds. */
  passwordFromBackend = $state(false);
  starting = $state(false);
  rotation = $state<RotationPolicy>({ ...NO_ROTATION });
  rejectedCodeHint = $state<string | null>(null);

  #options: HostSessionOptions;
  #retryTimer: ReturnType<typeof setTimeout> | null = null;
  #hintTimer: ReturnType<typeof setTimeout> | null = null;
  #unlisten: (() => void) | null = null;
  #destroyed = false;

  constructor(options: HostSessionOptions) {
    this.#options = options;
  }

  get #bridge(): DeskBridge | undefined {
    return this.#options.bridge ?? deskBridge();
  }

  #diag(line: string): void {
    this.#options.diagLog?.(line);
  }

  get retryArmed(): boolean {
    return this.#retryTimer !== null;
  }

  async init(): Promise<void> {
    const bridge = this.#bridge;
    if (!bridge) return;
    try {
      const unlisten = await bridge.listen<SessionSnapshot>('session-event', (s) => this.apply(s));
      // A page left while the subscription was being set up must not keep it.
      if (this.#destroyed) unlisten();
      else this.#unlisten = unlisten;
    } catch (e) {
      console.warn('listen(session-event) failed', e);
    }
    try {
      const snapshot = await bridge.invoke<SessionSnapshot | null>('last_session_event', {});
      if (snapshot) {
        this.#diag(`init: seeding status from last_session_event status=${snapshot.status}`);
        this.apply(snapshot);
      }
    } catch (e) {
      this.#diag(`init: last_session_event seed failed: ${errorText(e)}`);
    }
    await this.refreshRotation();
  }

  async refreshRotation(): Promise<void> {
    const bridge = this.#bridge;
    if (!bridge) return;
    try {
      const policy = await bridge.invoke<RotationPolicy>('get_rotation_policy', {});
      this.rotation = {
        rotate_code_on_disconnect: policy?.rotate_code_on_disconnect === true,
        rotate_password_on_disconnect: policy?.rotate_password_on_disconnect === true,
        lock_host_on_disconnect: policy?.lock_host_on_disconnect === true
      };
    } catch {
      console.warn('get_rotation_policy failed; assuming defaults');
      this.rotation = { ...NO_ROTATION };
    }
  }

  apply(s: SessionSnapshot): void {
    const code = s.code ?? '';
    const password = s.password ?? '';
    this.#diag(`session-event status=${s.status} prev=${this.status} code=${code !== ''} pw=${password !== ''}`);
    if (this.status === 'error' && s.status !== 'error' && this.#retryTimer !== null) {
      this.#cancelRetry();
      this.#diag('session-event: cleared autoRetryTimer (left error)');
    }
    this.status = s.status;
    this.statusMessage = s.message ?? null;
    if (code !== '') this.sessionCode = code;
    if (s.status === 'idle' && this.rotation.rotate_code_on_disconnect) this.sessionCode = null;
    if (s.rejected_code) {
      this.rejectedCodeHint = s.rejected_code;
      if (this.#hintTimer !== null) clearTimeout(this.#hintTimer);
      this.#hintTimer = setTimeout(() => {
        this.#hintTimer = null;
        this.rejectedCodeHint = null;
      }, REJECTED_HINT_MS);
    }
    if (password !== '') {
      this.adHocPassword = password;
      this.passwordFromBackend = true;
    }
  }

  async autoStartIfIdle(): Promise<void> {
    this.#diag(`autoStartIfIdle ENTRY status=${this.status} starting=${this.starting} retryArmed=${this.retryArmed}`);
    if (!this.#bridge || this.#destroyed) return;
    if (this.#options.canStart && !this.#options.canStart()) {
      this.#diag('autoStartIfIdle BAIL canStart=false');
      return;
    }
    if (this.status !== 'idle' && this.status !== 'error') {
      this.#diag(`autoStartIfIdle BAIL status=${this.status}`);
      return;
    }
    if (this.starting) {
      this.#diag('autoStartIfIdle BAIL starting=true');
      return;
    }
    if (this.#retryTimer !== null) {
      this.#diag('autoStartIfIdle BAIL autoRetryTimer armed (dedup)');
      return;
    }
    this.starting = true;
    try {
      if (this.rotation.rotate_password_on_disconnect || this.adHocPassword === '') {
        this.adHocPassword = generateAdHocPassword();
        this.passwordFromBackend = false;
      }
      const bridge = this.#bridge;
      const work = this.#options.buildArgs().then((args) => bridge.invoke('start_session', { args }));
      await withTimeout(work, START_ACK_TIMEOUT_MS, START_TIMEOUT_MESSAGE);
      void this.refreshRotation();
      if (this.#retryTimer !== null) {
        this.#cancelRetry();
        this.#diag('autoStartIfIdle: cleared retry timer on success');
      }
    } catch (e) {
      console.warn('autoStartIfIdle failed', e);
      const text = errorText(e);
      this.statusMessage = text;
      this.status = 'error';
      this.#cancelRetry();
      if (!this.#destroyed) {
        this.#diag(`autoStartIfIdle: scheduling auto-retry in ${AUTO_RETRY_DELAY_MS / 1000}s (err=${text.slice(0, 120)})`);
        this.#retryTimer = setTimeout(() => {
          this.#retryTimer = null;
          this.#diag('autoStartIfIdle: auto-retry timer fired');
          void this.autoStartIfIdle();
        }, AUTO_RETRY_DELAY_MS);
      }
    } finally {
      this.starting = false;
    }
  }

  #cancelRetry(): void {
    if (this.#retryTimer !== null) {
      clearTimeout(this.#retryTimer);
      this.#retryTimer = null;
    }
  }

  destroy(): void {
    this.#destroyed = true;
    this.#cancelRetry();
    if (this.#hintTimer !== null) {
      clearTimeout(this.#hintTimer);
      this.#hintTimer = null;
    }
    this.#unlisten?.();
    this.#unlisten = null;
  }
}

// The pages reach the desk app only through the bridge object the desk's web view puts on
// `window.brimvaleDesk`. Commands answer once: a JSON value, or a rejection holding a text.

export interface DeskWindow {
  hide(): Promise<void>;
  destroy(): Promise<void>;
}

export interface DeskBridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Resolves to a function that stops listening. The handler receives the event's payload. */
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void>;
  currentWindow(): DeskWindow;
  appVersion(): Promise<string>;
  openUrl(url: string): Promise<void>;
}

export function deskBridge(): DeskBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.brimvaleDesk;
}

export function inDeskApp(): boolean {
  return deskBridge() !== undefined;
}

function requireBridge(): DeskBridge {
  const bridge = deskBridge();
  if (!bridge) throw new Error('not running inside the brimvale-desk app');
  return bridge;
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return requireBridge().invoke<T>(command, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  try {
    return requireBridge().listen<T>(event, handler);
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The text shown for a failure: a backend rejection is a text already; a page error is "Error: message". */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return `Error: ${e.message}`;
  return String(e);
}

/** The message of a failure: an error object's message, else its text form. */
export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

/** Sends a diagnostic line to the desk's log; failures do not matter. */
export function diagLog(line: string): void {
  if (!inDeskApp()) return;
  invoke('diag_log', { msg: line }).catch(() => {});
}

export async function openExternal(url: string): Promise<void> {
  const bridge = deskBridge();
  if (bridge) {
    try {
      await bridge.openUrl(url);
      return;
    } catch {
      console.warn('openUrl failed, falling back to window.open');
    }
  }
  window.open(url, '_blank', 'noopener');
}

export interface DeviceState {
  provisioned: boolean;
  configured: boolean;
  device_id: string | null;
  public_id_raw: string | null;
  public_id: string | null;
  display_name: string | null;
  organization_id: string | null;
  organization_name: string | null;
  organization_logo_url: string | null;
  deployment_config_id: string | null;
  deployment_config_name: string | null;
  deployment_logo_url: string | null;
}

export type SessionStatus = 'idle' | 'connecting' | 'waiting' | 'paired' | 'reconnecting' | 'error';

export interface SessionSnapshot {
  status: SessionStatus;
  code?: string | null;
  password?: string;
  message?: string | null;
  relay?: { display_name: string; region: string } | null;
  rejected_code?: string;
  viewer_name?: string;
  viewer_phone?: string;
  viewer_avatar?: string;
}

export interface RotationPolicy {
  rotate_code_on_disconnect: boolean;
  rotate_password_on_disconnect: boolean;
  lock_host_on_disconnect: boolean;
}

export interface ServiceStatus {
  connected: boolean;
  connected_to_relay: boolean;
  paired_with_viewer: boolean;
  active_user_session?: number | null;
}

export interface StartSessionArgs {
  mode: 'ticket' | 'anonymous';
  password: string;
  desired_code?: string | null;
}

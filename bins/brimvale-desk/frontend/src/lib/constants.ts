export const START_ACK_TIMEOUT_MS = 15_000;
export const AUTO_RETRY_DELAY_MS = 30_000;
export const REJECTED_HINT_MS = 30_000;
export const PERMISSION_POLL_MS = 2_000;
export const SIGN_IN_REFRESH_MS = 15_000;
export const CONFIGURED_ROTATION_CHECK_MS = 300_000;
export const DEPROVISION_WATCH_MS = 10_000;
export const HELP_SHOWN_MS = 8_000;
export const CLEAR_BINDING_WINDOW_MS = 4_000;
export const COPY_MARK_MS = 1_500;
export const INDICATOR_TICK_MS = 1_000;

export const TERMS_VERSION = '2026-06-26';
export const TERMS_KEY = 'bv-host-terms-accepted-version';
export const LOCALE_KEY = 'brimvale.host.locale';
export const FINGERPRINT_KEY = 'gf-host-dev-fingerprint';
// The product website's base address is a build setting.
export const WEBSITE = import.meta.env.VITE_BRIMVALE_WEBSITE || 'https://brimvale.example';
export const TERMS_URL = `${WEBSITE}/legal/terms`;
export const PRIVACY_URL = `${WEBSITE}/legal/privacy`;
export const DEFAULT_MACHINE_NAME = 'Brimvale Host';

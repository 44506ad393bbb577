import { webcrypto } from 'node:crypto';

// The pages run in a browser, where Web Crypto is a global; Node.js 18 has it only as a module.
if (!globalThis.crypto) {
  Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true });
}

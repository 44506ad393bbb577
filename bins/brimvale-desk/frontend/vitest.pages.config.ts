import { defineConfig } from 'vitest/config';

// Pages run in Debian's Chromium against the built folder; one browser, files in turn.
export default defineConfig({
  test: {
    include: ['tests/pages/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000
  }
});

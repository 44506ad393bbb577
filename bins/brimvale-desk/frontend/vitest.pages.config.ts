import { defineConfig } from 'vitest/config';

// Pages run in Debian's Chromium against the built folder; one browser, files in turn.
export default defineConfig({
  test: {
    include: ['tests/pages/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    // Waits end on the awaited event; the bound only keeps a broken page from hanging the run.
    expect: { poll: { timeout: 20_000, interval: 50 } },
    testTimeout: 120_000,
    hookTimeout: 60_000
  }
});

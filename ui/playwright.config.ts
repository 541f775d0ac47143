import { defineConfig } from '@playwright/test';

// Debian's Chromium, never a downloaded browser. Each test gets its own backend and profile
// (see e2e/fixtures.ts), so tests can run in parallel.
export default defineConfig({
  testDir: './e2e',
  outputDir: './test-results/artifacts',
  timeout: 30_000,
  expect: { timeout: 7_000 },
  fullyParallel: true,
  workers: 4,
  reporter: [['list']],
  use: {
    trace: 'retain-on-failure',
    viewport: { width: 1280, height: 800 },
  },
});

import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The built files are embedded into the program and served under a strict
// content-security policy: no inline scripts, fonts only from the origin.
export default defineConfig({
  base: './',
  plugins: [react()],
  // The frame worker and the voice gate are same-origin module files of their
  // own: the content-security policy refuses blob and data workers.
  worker: { format: 'es' },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: 'es2022',
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'scripts/**/*.test.{ts,mjs}'],
    setupFiles: ['./src/test/setup.ts'],
    env: { TZ: 'UTC' },
    restoreMocks: true,
    // A cap for a busy machine, not a speed check.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});

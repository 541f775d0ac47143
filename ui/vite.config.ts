/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Which libraries share a chunk: each group is loaded by the views that use it.
const VENDOR_CHUNKS: [string, string[]][] = [
  ['react', ['react', 'react-dom', 'scheduler', 'zustand']],
  ['terminal', ['@xterm']],
  ['highlight', ['highlight.js', 'lowlight', 'rehype-highlight']],
  ['graph', ['@dagrejs']],
];

export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The backend embeds every file of dist; keep names stable enough to diff.
    assetsDir: 'assets',
    rollupOptions: {
      output: {
        // Libraries go to chunks of their own, so that a change to the page's code leaves
        // their files (and their cached copies) as they were. Neither they nor the texts
        // import any of our code, so no chunk cycle can form.
        manualChunks(id) {
          // The dictionaries are data that import nothing but each other: one chunk of texts.
          if (/\/src\/(features\/.+\/i18n|app\/i18n\/(en|zh))\.ts$/.test(id)) return 'texts';
          if (!id.includes('/node_modules/')) return undefined;
          for (const [chunk, names] of VENDOR_CHUNKS) {
            if (names.some((n) => id.includes(`/node_modules/${n}/`))) return chunk;
          }
          return 'vendor';
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
  },
});

import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';

// The page is served from the app origin by the host, so every URL is relative to "/".
export default defineConfig({
  base: '/',
  resolve: {
    alias: { '@shell': fileURLToPath(new URL('../shell/js', import.meta.url)) },
  },
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    target: 'es2022',
    // The policy forbids inline scripts and styles, so nothing may be inlined into index.html.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { fs: { allow: ['..'] } },
  test: {
    globals: true,
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', '../shell/js/**/*.test.ts'],
  },
});

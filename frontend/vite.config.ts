import { defineConfig } from 'vite';

// The page is served from the window's own origin under a custom scheme, so
// every asset is addressed relative to index.html. The build lands where the
// window's asset table is filled from; CMake passes its own --outDir. A
// development build of the window loads http://localhost:1420 instead, so the
// development server takes exactly that port or stops.
export default defineConfig({
  base: './',
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: '../build/dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
    sourcemap: false,
  },
});

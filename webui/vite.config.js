import { defineConfig } from 'vite';
import { assetManifest, cssSourceMaps, licenceNotices } from './vite.plugins';

export default defineConfig({
  // The page's files are served from the root of the program's web server.
  base: '/',
  plugins: [cssSourceMaps(), licenceNotices(), assetManifest()],
  // React 17 with the classic JSX runtime: every component file imports React itself.
  esbuild: { jsx: 'transform', jsxFactory: 'React.createElement', jsxFragment: 'React.Fragment' },
  // Some of plotly's CommonJS dependencies read Node's `global`; the production bundler maps it,
  // the development server's dependency pre-bundling needs to be told.
  optimizeDeps: { esbuildOptions: { define: { global: 'globalThis' } } },
  build: {
    outDir: 'dist',
    assetsDir: 'static',
    sourcemap: true,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes('/node_modules/')) return 'vendor';
          return undefined;
        },
        entryFileNames: 'static/js/main.[hash].js',
        chunkFileNames: 'static/js/[name].[hash].js',
        assetFileNames: (asset) => {
          const names = asset.names || [];
          if (names.includes('index.css')) return 'static/css/main.[hash][extname]';
          if (names.some((n) => n.endsWith('.css'))) return 'static/css/[name].[hash][extname]';
          return 'static/media/[name].[hash][extname]';
        },
      },
    },
  },
  test: { include: ['src/**/*.test.js'], environment: 'node' },
});

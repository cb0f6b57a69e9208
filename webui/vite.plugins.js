// Build steps the bundler does not do by itself: source maps for the style sheets, the asset
// manifest, and the licence notices of the bundled libraries.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { build as esbuild } from 'esbuild';

const cssFilesOf = (chunk) => chunk.moduleIds.filter((id) => id.endsWith('.css') && existsSync(id));

// The bundler concatenates style sheets without a map. Each style sheet is rebuilt here from the
// same source files, in the same order, so that it carries a map pointing at those files.
export function cssSourceMaps() {
  let outDir;
  return {
    name: 'tervano-css-sourcemaps',
    apply: 'build',
    configResolved(config) {
      outDir = path.resolve(config.root, config.build.outDir);
    },
    async generateBundle(options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk' || !chunk.viteMetadata) continue;
        const cssAssets = [...chunk.viteMetadata.importedCss];
        if (cssAssets.length !== 1) continue;
        const asset = bundle[cssAssets[0]];
        const files = cssFilesOf(chunk);
        if (!asset || files.length === 0) continue;
        const result = await esbuild({
          stdin: {
            contents: files.map((f) => `@import ${JSON.stringify(f)};`).join('\n'),
            loader: 'css',
            resolveDir: outDir,
          },
          bundle: true,
          minify: true,
          sourcemap: 'linked',
          write: false,
          outfile: path.join(outDir, asset.fileName),
          logLevel: 'silent',
        });
        for (const out of result.outputFiles) {
          if (out.path.endsWith('.map')) {
            this.emitFile({ type: 'asset', fileName: `${asset.fileName}.map`, source: out.text });
          } else {
            asset.source = out.text;
          }
        }
      }
    },
  };
}

// Module ids of helper modules carry a leading NUL and a query; both are cut before looking at the path.
function packageRoot(rawId) {
  const id = rawId.replace(/^\0/, '').replace(/\?.*$/, '');
  if (!path.isAbsolute(id)) return undefined;
  const marker = '/node_modules/';
  const at = id.lastIndexOf(marker);
  if (at < 0) return undefined;
  const rest = id.slice(at + marker.length).split('/');
  const depth = rest[0].startsWith('@') ? 2 : 1;
  return id.slice(0, at + marker.length) + rest.slice(0, depth).join('/');
}

function licenceText(root) {
  const name = readdirSync(root).find((f) => /^(licen[sc]e|copying)(\.|$)/i.test(f));
  return name ? readFileSync(path.join(root, name), 'utf8').trim() : undefined;
}

// One notice per library whose code is in a chunk, written next to that chunk.
export function licenceNotices() {
  return {
    name: 'tervano-licence-notices',
    apply: 'build',
    generateBundle(options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk') continue;
        const roots = [...new Set(chunk.moduleIds.map(packageRoot).filter(Boolean))]
          .filter((root) => existsSync(path.join(root, 'package.json')))
          .sort();
        if (roots.length === 0) continue;
        const notices = roots.map((root) => {
          const pkg = JSON.parse(readFileSync(path.join(root, 'package.json'), 'utf8'));
          const text = licenceText(root);
          return `${pkg.name} ${pkg.version} (${pkg.license || 'see package'})${text ? `\n\n${text}` : ''}`;
        });
        this.emitFile({
          type: 'asset',
          fileName: `${chunk.fileName}.LICENSE.txt`,
          source: `${notices.join('\n\n' + '-'.repeat(72) + '\n\n')}\n`,
        });
      }
    },
  };
}

// asset-manifest.json: logical names to served paths, and the files the page loads at start.
export function assetManifest() {
  let base = '/';
  return {
    name: 'tervano-asset-manifest',
    apply: 'build',
    configResolved(config) {
      base = config.base;
    },
    generateBundle(options, bundle) {
      const files = {};
      const entrypoints = [];
      const logical = (fileName) => {
        const m = /^static\/(?:js|css)\/([^.]+)\.[^.]+\.(.+)$/.exec(fileName);
        return m ? `${m[1]}.${m[2]}` : fileName;
      };
      for (const item of Object.values(bundle)) {
        if (item.fileName === 'index.html') continue;
        files[logical(item.fileName)] = base + item.fileName;
        if (item.type === 'chunk' && item.isEntry) {
          for (const css of item.viteMetadata.importedCss) entrypoints.push(css);
          for (const imp of item.imports) {
            entrypoints.push(imp);
            for (const css of bundle[imp].viteMetadata.importedCss) entrypoints.unshift(css);
          }
          entrypoints.push(item.fileName);
        }
      }
      files['index.html'] = `${base}index.html`;
      this.emitFile({
        type: 'asset',
        fileName: 'asset-manifest.json',
        source: `${JSON.stringify({ files, entrypoints: [...new Set(entrypoints)] }, null, 2)}\n`,
      });
    },
  };
}

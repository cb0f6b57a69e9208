// Performance figures of the page, reported and not asserted: the compressed size of what the page
// loads, the time to its first full view, and the main thread's load with 16 charts of 1200 points
// each fed at 1 Hz. Runs against the mock server serving dist/.
import { readFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { manyDevices, startMockServer } from './mock-server.mjs';
import { launchBrowser, openPage, sleep } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(here, '..', 'dist');
const MEASURE_S = Number(process.env.PERF_SECONDS || 30);
const TILES = Number(process.env.PERF_TILES || 16);
const POINTS = 1200;

async function bundleSize() {
  const html = await readFile(path.join(dist, 'index.html'), 'utf8');
  const refs = [...html.matchAll(/(?:src|href)="(\/static\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
  let raw = 0;
  let gz = 0;
  for (const ref of refs) {
    const body = await readFile(path.join(dist, ref));
    raw += body.length;
    gz += gzipSync(body, { level: 9 }).length;
  }
  return { files: refs, raw, gz };
}

const size = await bundleSize();
console.log(`page scripts and styles: ${size.files.length} files, ${(size.raw / 1e6).toFixed(3)} MB, gzip -9 ${(size.gz / 1e6).toFixed(3)} MB`);

const mock = await startMockServer({ devices: TILES % 4 === 0 ? manyDevices(TILES / 4, 4) : manyDevices(TILES, 1) });
const browser = await launchBrowser({ viewport: { width: 1600, height: 1000 } });
const { page } = await openPage(browser.context);
await page.goto(`${mock.url}/live`);
await page.waitForFunction(() => document.querySelector('.js-plotly-plot .scatterlayer .point'), null, { polling: 'raf', timeout: 60000 });
const firstView = await page.evaluate(() => ({
  firstPoint: performance.now(),
  fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime,
  domContentLoaded: performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd,
}));
console.log(
  `first view: DOMContentLoaded ${firstView.domContentLoaded?.toFixed(0)} ms, first contentful paint ${firstView.fcp?.toFixed(0)} ms, ` +
    `first sample drawn ${firstView.firstPoint.toFixed(0)} ms after navigation start (samples come once a second)`,
);

await page.evaluate(() => document.querySelector('[role=slider]').dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true })));
mock.sendBacklog(POINTS);
await page.waitForFunction(
  // Charts out of view are not drawn; those in view hold the store's own lists.
  (n) => [...document.querySelectorAll('.js-plotly-plot')].every((gd) => gd.data && gd.data[0].y.length >= n),
  POINTS,
  { timeout: 180000 },
);
await sleep(3000);

// Main-thread figures come from a performance trace: wall time of the renderer main thread's tasks,
// and their CPU time, which stays meaningful when other processes compete for the cores.
const cdp = await browser.context.newCDPSession(page);
await cdp.send('Performance.enable');
const events = [];
cdp.on('Tracing.dataCollected', (data) => events.push(...data.value));
const traced = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
await cdp.send('Tracing.start', { categories: '__metadata,devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
const t0 = Date.now();
await sleep(MEASURE_S * 1000);
await cdp.send('Tracing.end');
const wall = (Date.now() - t0) / 1000;
await traced;
const mainThreads = new Set(
  events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`),
);
if (process.env.PERF_BREAKDOWN) console.log(`trace: ${events.length} events, renderer main threads ${[...mainThreads]}`);
const perThread = {};
for (const e of events) {
  const id = `${e.pid}:${e.tid}`;
  if (e.name !== 'RunTask' || !e.dur || !mainThreads.has(id)) continue;
  perThread[id] = perThread[id] || { dur: 0, cpu: 0, long: 0, longDur: 0 };
  perThread[id].dur += e.dur / 1e6;
  perThread[id].cpu += (e.tdur || 0) / 1e6;
  if (e.dur > 50000) {
    perThread[id].long += 1;
    perThread[id].longDur += e.dur / 1e6;
  }
}
const [mainId, main] = Object.entries(perThread).sort((a, b) => b[1].dur - a[1].dur)[0] || ['', { dur: 0, cpu: 0, long: 0, longDur: 0 }];
if (process.env.PERF_BREAKDOWN) {
  const agg = {};
  for (const e of events) if (`${e.pid}:${e.tid}` === mainId && e.dur) agg[e.name] = (agg[e.name] || 0) + (e.tdur || 0) / 1e3;
  console.log(Object.entries(agg).sort((a, b) => b[1] - a[1]).slice(0, 15).map(([k, v]) => `  ${k} ${v.toFixed(0)} ms cpu`).join('\n'));
}
if (process.env.PERF_BREAKDOWN) {
  // Each long task with its CPU time and its biggest parts.
  const tasks = events.filter((e) => `${e.pid}:${e.tid}` === mainId && e.name === 'RunTask' && e.dur > 50000);
  for (const t of tasks.slice(0, 8)) {
    const inside = events.filter((e) => `${e.pid}:${e.tid}` === mainId && e.dur && e.name !== 'RunTask' && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur);
    const top = inside.sort((a, b) => b.dur - a.dur).slice(0, 4).map((e) => `${e.name} ${(e.dur / 1e3).toFixed(0)}/${((e.tdur || 0) / 1e3).toFixed(0)}`);
    console.log(`  long task ${(t.dur / 1e3).toFixed(0)} ms wall, ${((t.tdur || 0) / 1e3).toFixed(0)} ms cpu: ${top.join(', ')}`);
  }
}
const points = await page.evaluate(() => [...document.querySelectorAll('.js-plotly-plot')].map((gd) => gd.data[0].y.length));
const tiles = await page.locator('[data-tile]').count();
console.log(
  `load: ${tiles} charts, ${points.length} of them in view, ${Math.min(...points)}..${Math.max(...points)} points each, ` +
    `1 sample/s per chart, ${wall.toFixed(1)} s measured`,
);
console.log(
  `main thread busy ${((100 * main.dur) / wall).toFixed(1)} % of wall time, ${((100 * main.cpu) / wall).toFixed(1)} % in CPU time ` +
    `(machine load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores)`,
);
console.log(`long tasks (over 50 ms): ${main.long}, ${(main.longDur * 1000).toFixed(0)} ms in total`);
const m1 = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
console.log(`JS heap used ${(m1.JSHeapUsedSize / 1e6).toFixed(1)} MB`);

await browser.close();
await mock.stop();

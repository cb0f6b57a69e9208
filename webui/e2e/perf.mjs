// Performance figures of the page, reported and not asserted. Runs against the mock server serving
// dist/. Phases (PERF_ONLY, a regular expression, picks some by name):
//   size      the compressed size of what the page loads
//   stack     first view, and 16 charts of 1200 points stacked in a 1600 x 1000 window, 1 Hz
//   grid16    16 charts all in view in a 2560 x 1440 window, 1200 points each, 1 Hz
//   traces4x4 4 charts of 4 traces each, all in view, 1200 points per trace, 1 Hz
//   hostile   15 modules coming and going, one with 255 channels, names with markup, NaN: the
//             delay of the input the page answers and its long tasks
//   history   time from choosing "30 d" to every chart in view drawn, and the points drawn; every
//             planted spike on screen at "All"; against the mock's recording, or the real program
//             (TERVANO_URL and HISTORY_RECORDING, see the phase)
//   long      a compressed long run: 16 charts at 20 readings a second each for PERF_LONG_S
//             (600 s: as many readings as hours at 1 Hz); heap, DOM nodes, listeners and
//             main-thread share at its start and its end
// PERF_SECONDS: the measuring time of each phase but the long one (30 s).
import { readdir, readFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { manyDevices, startMockServer } from './mock-server.mjs';
import { hostileDevices } from './hostile-devices.mjs';
import { defaultRecording, plant, spikesOf } from './recording.mjs';
import { launchBrowser, openPage, sleep } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(here, '..', 'dist');
const MEASURE_S = Number(process.env.PERF_SECONDS || 30);
const LONG_S = Number(process.env.PERF_LONG_S || 600);
const POINTS = 1200;
const only = process.env.PERF_ONLY ? new RegExp(process.env.PERF_ONLY) : null;
const wanted = (name) => !only || only.test(name);
const load = () => `machine load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`;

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

// An arrangement for the browser's storage: charts of the given traces, laid out `perRow` to a row
// of the 4-column grid, each `w` columns wide and `h` rows high.
function arrangement(charts, perRow, w, h) {
  const lg = {};
  charts.forEach((traces, i) => {
    lg[traces[0]] = { x: (i % perRow) * w, y: Math.floor(i / perRow) * h, w, h };
  });
  return { charts: charts.map((traces) => ({ id: traces[0], traces })), layouts: { lg, md: {}, sm: {} }, off: {}, known: {} };
}

async function openWith({ mock, viewport, stored, ready = '.js-plotly-plot .scatterlayer .trace' }) {
  const browser = await launchBrowser({ viewport });
  const { page } = await openPage(browser.context);
  if (stored) await page.addInitScript((text) => localStorage.setItem('tervano.arrangement.v1', text), JSON.stringify(stored));
  await page.goto(`${mock.url}/live`);
  await page.waitForFunction((sel) => document.querySelector(sel), ready, { polling: 'raf', timeout: 60000 });
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable');
  return { browser, page, cdp };
}

// The CPU time (in clock ticks of 10 ms) of every renderer's main thread: on Linux the main
// thread of a process is the task with the process's own id.
async function rendererMainThreads() {
  const out = new Map();
  for (const pid of await readdir('/proc').catch(() => [])) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (!(await readFile(`/proc/${pid}/cmdline`, 'utf8')).includes('--type=renderer')) continue;
      const stat = await readFile(`/proc/${pid}/task/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(pid, Number(fields[11]) + Number(fields[12]));
    } catch {
      // A process that ended meanwhile.
    }
  }
  return out;
}

// Main-thread figures over `seconds`: the CPU time of the page's main thread (the busiest renderer
// main thread, read from /proc: the figure means what it says also when other processes compete
// for the cores), and the long tasks the page itself sees. Nothing is traced: a trace would cost
// the main thread more than some of the phases do.
async function mainThread(page, seconds) {
  await page.evaluate(() => {
    window.perfLong = [];
    window.perfLongObserver?.disconnect();
    window.perfLongObserver = new PerformanceObserver((list) => window.perfLong.push(...list.getEntries().map((e) => e.duration)));
    window.perfLongObserver.observe({ type: 'longtask' });
  });
  const before = await rendererMainThreads();
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const after = await rendererMainThreads();
  const wall = (Date.now() - t0) / 1000;
  const long = await page.evaluate(() => {
    window.perfLongObserver.disconnect();
    return window.perfLong;
  });
  let ticks = null;
  for (const [pid, t] of after) if (before.has(pid)) ticks = Math.max(ticks ?? 0, t - before.get(pid));
  return {
    wall,
    cpu: ticks === null ? null : ticks / wall,
    over50: long.length,
    over100: long.filter((d) => d > 100).length,
    over200: long.filter((d) => d > 200).length,
    longest: Math.max(0, ...long),
  };
}

const threadText = (m) =>
  `main thread CPU ${m.cpu === null ? 'n/a' : `${m.cpu.toFixed(1)} %`} of one core; long tasks: ${m.over50} over 50 ms, ` +
  `${m.over100} over 100 ms, ${m.over200} over 200 ms, longest ${m.longest.toFixed(0)} ms (${load()})`;

async function metrics(cdp, collect = false) {
  if (collect) {
    await cdp.send('HeapProfiler.enable');
    await cdp.send('HeapProfiler.collectGarbage');
  }
  const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
  return { heap: m.JSHeapUsedSize / 1e6, nodes: m.Nodes, listeners: m.JSEventListeners, documents: m.Documents };
}

const pointsShown = (page) => page.evaluate(() => [...document.querySelectorAll('.js-plotly-plot')].map((gd) => (gd.data || []).map((d) => d.y.length)));
const inView = (page) =>
  page.evaluate(() => [...document.querySelectorAll('[data-tile]')].filter((t) => t.getBoundingClientRect().bottom <= window.innerHeight).length);

// The mock hands every new page n readings per channel ending now (its backlog); the slider shows
// them all.
async function fill(page, n) {
  await page.evaluate(() => document.querySelector('[role=slider]').dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true })));
  await page.waitForFunction((k) => [...document.querySelectorAll('.js-plotly-plot')].every((gd) => gd.data && gd.data.every((d) => d.y.length >= k)), n, { timeout: 180000 });
  await sleep(3000);
}

async function chartsPhase(name, { devices, viewport, stored, describe }) {
  const mock = await startMockServer({ devices, backlog: POINTS });
  const { browser, page, cdp } = await openWith({ mock, viewport, stored });
  try {
    await fill(page, POINTS);
    const m = await mainThread(page, MEASURE_S);
    const pts = (await pointsShown(page)).flat();
    console.log(`${name}: ${describe}; ${await inView(page)} charts in view, ${Math.min(...pts)}..${Math.max(...pts)} points per trace, ${m.wall.toFixed(1)} s measured`);
    console.log(`${name}: ${threadText(m)}`);
    const mm = await metrics(cdp);
    console.log(`${name}: JS heap used ${mm.heap.toFixed(1)} MB`);
  } finally {
    await browser.close();
    await mock.stop();
  }
}

if (wanted('size')) {
  const size = await bundleSize();
  console.log(`size: page scripts and styles: ${size.files.length} files, ${(size.raw / 1e6).toFixed(3)} MB, gzip -9 ${(size.gz / 1e6).toFixed(3)} MB`);
}

if (wanted('stack')) {
  const mock = await startMockServer({ devices: manyDevices(4, 4), backlog: POINTS });
  const { browser, page, cdp } = await openWith({ mock, viewport: { width: 1600, height: 1000 } });
  try {
    const firstView = await page.evaluate(() => ({
      firstPoint: performance.now(),
      fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime,
      domContentLoaded: performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd,
    }));
    console.log(
      `stack: first view: DOMContentLoaded ${firstView.domContentLoaded?.toFixed(0)} ms, first contentful paint ${firstView.fcp?.toFixed(0)} ms, ` +
        `first sample drawn ${firstView.firstPoint.toFixed(0)} ms after navigation start`,
    );
    await fill(page, POINTS);
    const m = await mainThread(page, MEASURE_S);
    console.log(`stack: 16 charts stacked, ${await inView(page)} in view, 1200 points each, 1 Hz; ${threadText(m)}`);
    console.log(`stack: JS heap used ${(await metrics(cdp)).heap.toFixed(1)} MB`);
  } finally {
    await browser.close();
    await mock.stop();
  }
}

const BIG = { width: 2560, height: 1440 };
const keysOf = (devices) => devices.flatMap((d) => d.Channels.map((c, i) => `${d.Serial}-${i + 1}`));

if (wanted('grid16')) {
  const devices = manyDevices(4, 4);
  await chartsPhase('grid16', {
    devices,
    viewport: BIG,
    stored: arrangement(keysOf(devices).map((k) => [k]), 4, 1, 1),
    describe: '16 charts of one trace, 4 by 4 in a 2560 x 1440 window, 1 Hz',
  });
}

if (wanted('traces4x4')) {
  const devices = manyDevices(4, 4);
  await chartsPhase('traces4x4', {
    devices,
    viewport: BIG,
    stored: arrangement(devices.map((d) => d.Channels.map((c, i) => `${d.Serial}-${i + 1}`)), 2, 2, 3),
    describe: '4 charts of 4 traces, 2 by 2 in a 2560 x 1440 window, 1 Hz',
  });
}

if (wanted('hostile')) {
  const mock = await startMockServer({ devices: hostileDevices(), intervalMs: 500 });
  const { browser, page } = await openWith({ mock, viewport: { width: 1920, height: 1080 } });
  try {
    await page.evaluate(() => {
      window.perfEvents = [];
      new PerformanceObserver((list) => window.perfEvents.push(...list.getEntries().map((e) => ({ name: e.name, delay: e.processingStart - e.startTime, duration: e.duration })))).observe({ type: 'event', durationThreshold: 16 });
    });
    // The user works with the page while modules come and go: ticks a box, scrolls, hovers a chart.
    const t0 = Date.now();
    const measuring = mainThread(page, MEASURE_S);
    let inputs = 0;
    // Real mouse events at a place found once: waiting for the box to hold still would measure the
    // test's patience, not the page.
    const at = await page.locator('[data-card="700"] [data-channel="1"] input').boundingBox();
    while (Date.now() - t0 < MEASURE_S * 1000) {
      if (at) await page.mouse.click(at.x + at.width / 2, at.y + at.height / 2);
      await page.mouse.wheel(0, inputs % 2 ? 400 : -400);
      await page.mouse.move(900 + (inputs % 5) * 40, 400);
      inputs += 1;
      await sleep(400);
    }
    const m = await measuring;
    const events = await page.evaluate(() => window.perfEvents);
    const delays = events.map((e) => e.delay).sort((a, b) => a - b);
    const durations = events.map((e) => e.duration).sort((a, b) => a - b);
    const pct = (list, p) => (list.length ? list[Math.min(list.length - 1, Math.floor(list.length * p))] : 0);
    console.log(
      `hostile: ${hostileDevices().length} modules coming and going, up to 255 channels; ${inputs} rounds of input (click, wheel, hover) in ${m.wall.toFixed(1)} s; ` +
        `${await page.locator('[data-tile]').count()} charts`,
    );
    console.log(
      `hostile: input delay p95 ${pct(delays, 0.95).toFixed(0)} ms, max ${pct(delays, 1).toFixed(0)} ms; input to next paint p95 ${pct(durations, 0.95).toFixed(0)} ms, ` +
        `max ${pct(durations, 1).toFixed(0)} ms (${events.length} events over 16 ms)`,
    );
    console.log(`hostile: ${threadText(m)}`);
  } finally {
    await browser.close();
    await mock.stop();
  }
}

// The history phase against the real program: TERVANO_URL, started with --record on a recording of
// write-recording.mjs, and HISTORY_RECORDING, the JSON file the writer left beside it (its spikes).
if (wanted('history')) {
  const external = process.env.TERVANO_URL;
  const recording = external ? null : plant(defaultRecording());
  const mock = external ? null : await startMockServer({ devices: manyDevices(0, 0), recording });
  const base = (external || mock.url).replace(/\/$/, '');
  const spikes = external ? JSON.parse(await readFile(process.env.HISTORY_RECORDING, 'utf8')).spikes : spikesOf(recording);
  const recorded = (await (await fetch(`${base}/history/modules`)).json()).modules;
  const keys = recorded.flatMap((m) => m.channels.map((c) => `${m.serial}-${c.nb}`));
  const { browser, page } = await openWith({
    mock: { url: base },
    viewport: { width: 1920, height: 1080 },
    stored: arrangement(keys.map((k) => [k]), 2, 2, 1),
    ready: '[data-range="30d"]',
  });
  // In the page, from the click to the frame in which every chart in view shows the range's data:
  // the time, and when the last history answer of them arrived.
  const choose = (name) =>
    page.evaluate(
      (n) =>
        new Promise((resolve) => {
          performance.clearResourceTimings();
          const t0 = performance.now();
          document.querySelector(`[data-range="${n}"]`).click();
          const check = () => {
            const tiles = [...document.querySelectorAll('[data-tile]')].filter((t) => t.getBoundingClientRect().bottom <= window.innerHeight);
            if (tiles.length > 0 && tiles.every((t) => t.querySelector(`[data-range-drawn="${n}"] .js-plotly-plot .scatterlayer`))) {
              const answers = performance.getEntriesByType('resource').filter((e) => e.name.includes('/history?'));
              resolve({ ms: performance.now() - t0, charts: tiles.length, requests: answers.length, answered: Math.max(0, ...answers.map((e) => e.responseEnd)) - t0 });
            } else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }),
      name,
    );
  // Per chart in view: its points and width; per planted spike of its channel inside the range,
  // whether the chart shows it (a reading with its value, or the band of its bucket reaching it) inside
  // the value axis' range.
  const inView = (list) =>
    page.evaluate(
      (sp) =>
        [...document.querySelectorAll('[data-tile]')]
          .filter((t) => {
            const b = t.getBoundingClientRect();
            return b.top >= 0 && b.bottom <= window.innerHeight;
          })
          .map((t) => {
            const gd = t.querySelector('.js-plotly-plot');
            const fl = gd._fullLayout;
            const [from, to] = fl.xaxis.range;
            const slack = ((to - from) / fl._size.w) * 2;
            const [lo, hi] = fl.yaxis.range;
            const [serial, channel] = t.dataset.tile.split('-').map(Number);
            const mine = sp.filter((s) => s.serial === serial && s.channel === channel && s.t >= from && s.t <= to);
            const shown = mine.filter((s) => s.value >= lo && s.value <= hi && gd.data.some((d) => d.x.some((x, i) => x !== null && Math.abs(x - s.t) <= slack && d.y[i] === s.value)));
            return { id: t.dataset.tile, points: gd.data.reduce((n, d) => n + d.x.filter((x) => x !== null).length, 0), width: Math.round(fl._size.w), spikes: mine.length, shown: shown.length };
          }),
      list,
    );
  try {
    for (const name of ['30d', 'all', '30d']) {
      await page.locator('[data-range="live"]').click();
      await sleep(1000);
      const r = await choose(name);
      const pts = (await inView(spikes)).map((c) => `${c.id} ${c.points} in ${c.width} px`);
      console.log(
        `history: "${name}" chosen to ${r.charts} charts in view drawn: ${r.ms.toFixed(0)} ms (last of ${r.requests} answers at ${r.answered.toFixed(0)} ms); points: ${pts.join(', ')} (${load()})`,
      );
    }
    // Every chart, scrolled into view in turn, at All.
    const seen = new Map();
    for (const key of keys) {
      await page.locator(`[data-tile="${key}"]`).scrollIntoViewIfNeeded();
      await page.waitForFunction((k) => document.querySelector(`[data-tile="${k}"] [data-range-drawn="all"] .js-plotly-plot .scatterlayer`), key, { polling: 'raf', timeout: 30000 });
      for (const c of await inView(spikes)) seen.set(c.id, c);
    }
    const all = [...seen.values()];
    const planted = spikes.filter((s) => keys.includes(`${s.serial}-${s.channel}`)).length;
    console.log(`history: at "all", ${all.reduce((n, c) => n + c.shown, 0)} of ${planted} planted spikes on screen (${all.filter((c) => c.spikes).map((c) => `${c.id}: ${c.shown}/${c.spikes}`).join(', ')})`);
  } finally {
    await browser.close();
    if (mock) await mock.stop();
  }
}

if (wanted('long')) {
  // 20 readings a second per chart: the 1200 readings a series keeps are replaced every minute.
  const devices = manyDevices(4, 4);
  const mock = await startMockServer({ devices, intervalMs: 50 });
  const { browser, page, cdp } = await openWith({ mock, viewport: BIG, stored: arrangement(keysOf(devices).map((k) => [k]), 4, 1, 1) });
  try {
    await page.evaluate(() => document.querySelector('[role=slider]').dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true })));
    // Until every series is full.
    await sleep(75000);
    const a = await metrics(cdp, true);
    const ma = await mainThread(page, MEASURE_S);
    const started = Date.now();
    await sleep(Math.max(0, LONG_S * 1000 - MEASURE_S * 2000));
    const mb = await mainThread(page, MEASURE_S);
    const b = await metrics(cdp, true);
    const minutes = (Date.now() - started) / 60000;
    const readings = Math.round(minutes * 60 * 20);
    console.log(`long: 16 charts in view at 20 readings/s each, ${minutes.toFixed(1)} min (${readings} readings per chart, as many as ${(readings / 3600).toFixed(1)} h at 1 Hz)`);
    console.log(`long: start: JS heap ${a.heap.toFixed(1)} MB after GC, ${a.nodes} DOM nodes, ${a.listeners} listeners; ${threadText(ma)}`);
    console.log(`long: end:   JS heap ${b.heap.toFixed(1)} MB after GC, ${b.nodes} DOM nodes, ${b.listeners} listeners; ${threadText(mb)}`);
    console.log(`long: heap ${(((b.heap - a.heap) / a.heap) * 100).toFixed(1)} % from start to end`);
  } finally {
    await browser.close();
    await mock.stop();
  }
}

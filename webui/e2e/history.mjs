// The recordings on the page, in real Chromium: the live charts start with their recorded past, a
// module recorded but not connected is listed apart, every range from 1 h to All draws every chart
// with its spikes and gaps and at most about 4 points per pixel, zoom fetches finer data down to
// the single readings, pan, double click back, times in the computer's zone across the autumn
// change of the clocks, the export of buckets, and the quiet line without recordings.
//
// Against the mock server playing a generated recording (recording.mjs), or against the real
// program (TERVANO_URL) started with --record on a recording written by the same generator
// (HISTORY_RECORDING names the JSON file with the recording's modules and spikes).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { parseTime } from '../src/time.js';
import { csvLabel } from '../src/labels.js';
import { RANGES } from '../src/ranges.js';
import { DEFAULT_DEVICES, startMockServer } from './mock-server.mjs';
import { defaultRecording, plant, spikesOf } from './recording.mjs';
import { Skip, artifactDir, launchBrowser, openPage, runTests, sleep, waitFor } from './harness.mjs';

const external = process.env.TERVANO_URL;
const recording = external ? null : plant(defaultRecording());
const spikes = external ? JSON.parse(await readFile(process.env.HISTORY_RECORDING, 'utf8')).spikes : spikesOf(recording);
const gaps = external ? JSON.parse(await readFile(process.env.HISTORY_RECORDING, 'utf8')).gaps : recording.flatMap((m) => m.gaps.map(([a, b]) => ({ serial: m.serial, from: a, to: b })));
const mock = external ? null : await startMockServer({ devices: DEFAULT_DEVICES, recording });
const base = (external || mock.url).replace(/\/$/, '');
const artifacts = await artifactDir();
// The computer's zone, for the test of the autumn night: Europe/Berlin went from +02:00 back to
// +01:00 on 2025-10-26 at 03:00.
const browser = await launchBrowser({ viewport: { width: 1400, height: 1300 }, timezoneId: 'Europe/Berlin' });
const { page, rec } = await openPage(browser.context);
const recorded = (await (await fetch(`${base}/history/modules`)).json()).modules;
const connected = Object.keys(await (await fetch(`${base}/devices`)).json());
const archive = recorded.find((m) => !connected.includes(String(m.serial)));
const live = recorded.find((m) => connected.includes(String(m.serial)));

const tileSel = (id) => `[data-tile="${id}"]`;
// What a chart draws: per trace its kind, its points and its value extremes per x.
const drawn = (id) =>
  page.evaluate((sel) => {
    const gd = document.querySelector(`${sel} .js-plotly-plot`);
    if (!gd || !gd._fullLayout || !gd.data) return null;
    const xa = gd._fullLayout.xaxis;
    return {
      range: xa.range.slice(),
      width: gd._fullLayout._size.w,
      traces: gd.data.map((d) => ({ fill: d.fill || '', mode: d.mode, x: [...d.x], y: [...d.y] })),
      ticks: [...gd.querySelectorAll('.xtick text')].map((t) => t.textContent),
    };
  }, tileSel(id));
const points = (d) => d.traces.reduce((n, t) => n + t.x.filter((x) => x !== null).length, 0);
const chartsInView = () =>
  page.evaluate(() =>
    [...document.querySelectorAll('[data-tile]')]
      .filter((t) => {
        const b = t.getBoundingClientRect();
        return b.bottom > 0 && b.top < window.innerHeight;
      })
      .map((t) => t.dataset.tile),
  );
const caption = async () => {
  const c = page.locator('[data-range-caption]');
  return [Number(await c.getAttribute('data-from')), Number(await c.getAttribute('data-to'))];
};
// A chart shows the data of a range once its recorded data is in and drawn over the range.
const settled = async (id, range) => {
  const done = await page.locator(`${tileSel(id)} [data-range-drawn]`).count();
  const d = await drawn(id);
  return done === 1 && d && Math.abs(d.range[0] - range[0]) < 2 && Math.abs(d.range[1] - range[1]) < 2 && d;
};
// Whether a value is drawn at time t: a reading there, or the band of the bucket holding t
// reaching it.
function shows(d, t, value) {
  for (const tr of d.traces) {
    if (tr.fill === 'toself') {
      for (let i = 0; i < tr.x.length; i++) if (tr.x[i] !== null && Math.abs(tr.x[i] - t) <= (d.range[1] - d.range[0]) / d.width * 2 && tr.y[i] === value) return true;
    } else if (tr.x.some((x, i) => x === t && tr.y[i] === value)) return true;
  }
  return false;
}

async function choose(name) {
  const t0 = Date.now();
  await page.locator(`[data-range="${name}"]`).click();
  await page.locator(`[data-range="${name}"][aria-pressed="true"]`).waitFor();
  const range = name === 'live' ? null : await caption();
  if (range) {
    const ids = await chartsInView();
    await waitFor(`every chart in view drawn for ${name}`, async () => (await Promise.all(ids.map((id) => settled(id, range)))).every(Boolean), 20000, 20);
  }
  return { range, ms: Date.now() - t0 };
}

const passed = await runTests([
  {
    name: 'live charts open with their recorded past, also after a reload',
    fn: async () => {
      const id = `${live.serial}-1`;
      for (const step of ['open', 'reload']) {
        const t0 = Date.now();
        if (step === 'open') await page.goto(`${base}/live`);
        else await page.reload();
        const d = await waitFor('the recorded past drawn', async () => {
          const q = await drawn(id);
          return q && q.traces[0].x.filter((x) => x !== null && x < t0 - 60000).length > 50 && q;
        }, 10000, 50);
        console.log(`  ${step}: ${points(d)} points, ${Date.now() - t0} ms after ${step === 'open' ? 'opening' : 'reloading'}`);
      }
    },
  },
  {
    name: 'a module recorded but not connected is listed apart',
    fn: async () => {
      if (!archive) throw new Skip('every recorded module is connected');
      const card = page.locator(`[data-card="${archive.serial}"]`);
      await card.waitFor();
      assert.equal(await card.getAttribute('data-status'), 'absent');
      assert.ok((await card.innerText()).includes('Recorded, not connected'));
      const order = await page.evaluate(() => [...document.querySelectorAll('[data-card], [data-apart]')].map((e) => e.dataset.card || 'apart'));
      assert.equal(order[order.indexOf('apart') + 1], String(archive.serial), `listed after the heading: ${order}`);
      assert.ok(order.indexOf('apart') > order.indexOf(String(live.serial)));
      // Ticking its channel gives it a chart.
      await card.locator('[data-channel="1"] input').click();
      await page.locator(tileSel(`${archive.serial}-1`)).waitFor();
    },
  },
  {
    name: 'every range draws every chart in view, spikes and gaps included, at most about 4 points per pixel',
    fn: async () => {
      for (const { name } of RANGES.filter((r) => r.name !== 'live')) {
        await page.evaluate(() => window.scrollTo(0, 0));
        const { range, ms } = await choose(name);
        const ids = await chartsInView();
        const report = [];
        for (const id of ids) {
          const d = await drawn(id);
          const density = points(d) / d.width / d.traces.filter((t) => t.fill !== 'toself').length;
          report.push(`${id} ${points(d)}`);
          assert.ok(density <= 4, `${name} ${id}: ${density.toFixed(2)} points per pixel`);
          const [serial, channel] = id.split('-').map(Number);
          for (const s of spikes.filter((x) => x.serial === serial && x.channel === channel && x.t >= range[0] && x.t < range[1])) {
            assert.ok(shows(d, s.t, s.value), `${name} ${id}: the spike of ${s.value} at ${new Date(s.t).toISOString()} is drawn`);
          }
          // Inside a gap, well clear of its ends, nothing is drawn.
          for (const g of gaps.filter((x) => x.serial === serial)) {
            const margin = ((range[1] - range[0]) / d.width) * 3;
            const inside = d.traces.flatMap((t) => t.x.filter((x, i) => t.y[i] !== null)).filter((x) => x !== null && x > g.from + margin && x < g.to - margin);
            if (g.to - g.from > 4 * margin && g.from > range[0] && g.to < range[1]) assert.deepEqual(inside, [], `${name} ${id}: the gap at ${new Date(g.from).toISOString()} stays a gap`);
          }
        }
        console.log(`  ${name}: all ${ids.length} charts in view drawn ${ms} ms after the click; points per chart: ${report.join(', ')}`);
        if (name === '30d' || name === 'all') await page.screenshot({ path: path.join(artifacts, `history-${name}.png`) });
      }
    },
  },
  {
    name: 'zoom fetches finer data down to the single readings; pan moves through time; a double click returns to the range',
    fn: async () => {
      const { range } = await choose('24h');
      const id = `${live.serial}-1`;
      const spike = spikes.find((s) => s.serial === live.serial && s.channel === 1 && s.t > range[0] && s.t < range[1]);
      assert.ok(spike, 'a spike in the last 24 h');
      // Zoom around the spike with real drags until the chart draws single readings.
      let d = await drawn(id);
      for (let i = 0; i < 12 && d.traces.some((t) => t.fill === 'toself'); i++) {
        const area = await page.locator(`${tileSel(id)} .nsewdrag`).boundingBox();
        const at = area.x + ((spike.t - d.range[0]) / (d.range[1] - d.range[0])) * area.width;
        // Clear of the tool bar at the top right.
        await page.mouse.move(Math.max(area.x + 2, at - area.width / 10), area.y + area.height * 0.3);
        await page.mouse.down();
        await page.mouse.move(Math.min(area.x + area.width - 2, at + area.width / 10), area.y + area.height * 0.7, { steps: 5 });
        await page.mouse.up();
        const before = d.range;
        d = await waitFor('the finer data', async () => {
          const q = await drawn(id);
          return q && q.range[1] - q.range[0] < (before[1] - before[0]) * 0.5 && (await page.locator(`${tileSel(id)} [data-zoom-drawn]`).count()) === 1 && drawn(id);
        }, 5000);
      }
      assert.ok(!d.traces.some((t) => t.fill === 'toself'), 'single readings at last');
      assert.ok(shows(d, spike.t, spike.value), 'the spike is one of them');
      const xs = d.traces[0].x.filter((x) => x !== null);
      assert.ok(xs.length > 1 && xs.every((x, i) => i === 0 || x > xs[i - 1]));
      await page.screenshot({ path: path.join(artifacts, 'history-readings.png') });
      // Pan to later times: the chart fetches what comes into view.
      await page.locator(`${tileSel(id)} .nsewdrag`).hover();
      await page.locator(`${tileSel(id)} .modebar-btn[data-title="Pan"]`).click();
      const area = await page.locator(`${tileSel(id)} .nsewdrag`).boundingBox();
      const x0 = d.range[0];
      await page.mouse.move(area.x + area.width * 0.8, area.y + area.height / 2);
      await page.mouse.down();
      await page.mouse.move(area.x + area.width * 0.2, area.y + area.height / 2, { steps: 6 });
      await page.mouse.up();
      const panned = await waitFor('data for the panned view', async () => {
        const q = await drawn(id);
        const right = q.traces[0].x.filter((x) => x !== null && x > q.range[0] + (q.range[1] - q.range[0]) * 0.8);
        return q.range[0] > x0 && right.length > 0 && q;
      }, 5000);
      assert.ok(panned.range[0] > x0);
      await page.locator(`${tileSel(id)} .modebar-btn[data-title="Zoom"]`).click();
      for (let attempt = 0; attempt < 4; attempt++) {
        await page.mouse.dblclick(area.x + area.width / 2, area.y + area.height / 2);
        if (await waitFor('back to the range', () => settled(id, range), 2000).catch(() => false)) break;
      }
      assert.ok(await settled(id, range), 'back to the chosen range');
    },
  },
  {
    name: 'times follow the computer\'s zone across the autumn change of the clocks',
    fn: async () => {
      if (!archive) throw new Skip('no recorded module apart');
      await choose('all');
      const id = `${archive.serial}-1`;
      await page.locator(tileSel(id)).scrollIntoViewIfNeeded();
      // The night of 2025-10-26 in Berlin: 00:00 CEST to 05:00 CET.
      await page.evaluate((sel) => {
        const gd = document.querySelector(`${sel} .js-plotly-plot`);
        gd.emit('plotly_relayout', { 'xaxis.range[0]': Date.UTC(2025, 9, 25, 22, 0), 'xaxis.range[1]': Date.UTC(2025, 9, 26, 4, 0) });
      }, tileSel(id));
      const d = await waitFor('the night drawn', async () => {
        const q = await drawn(id);
        return q && q.ticks.includes('02:00 +01:00') && (await page.locator(`${tileSel(id)} [data-zoom-drawn]`).count()) === 1 && drawn(id);
      }, 5000);
      assert.deepEqual(d.ticks.filter((t) => t.startsWith('02:00')), ['02:00', '02:00 +01:00'], `ticks ${d.ticks}`);
      // The readings run on in real time through the repeated hour, none drawn twice at one place.
      const xs = d.traces[0].x.filter((x) => x !== null);
      assert.ok(xs.every((x, i) => i === 0 || x > xs[i - 1]));
      await page.screenshot({ path: path.join(artifacts, 'history-autumn.png') });
    },
  },
  {
    name: 'the export of a zoomed-out chart has the buckets with their columns',
    fn: async () => {
      const { range } = await choose('30d');
      const id = `${live.serial}-1`;
      await page.evaluate(() => window.scrollTo(0, 0));
      const title = await page.locator(`${tileSel(id)} [data-chart-title]`).getAttribute('title');
      const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: csvLabel(title), exact: true }).click()]);
      const lines = (await readFile(await download.path(), 'utf8')).trimEnd().split('\r\n');
      const header = lines[0].split(',');
      assert.deepEqual(header.slice(1).map((h) => h.split(' ').pop()), ['min', 'max', 'mean', 'count']);
      const rows = lines.slice(1).map((l) => l.split(','));
      assert.ok(rows.length > 100, `${rows.length} buckets`);
      assert.ok(rows.every((r) => parseTime(r[0]) >= range[0] - 1 && parseTime(r[0]) < range[1]));
      const max = Math.max(...rows.map((r) => Number(r[2])));
      const top = spikes.filter((s) => s.serial === live.serial && s.channel === 1 && s.t >= range[0]).reduce((m, s) => Math.max(m, s.value), -Infinity);
      assert.equal(max, top, 'the highest spike is in the export');
      const legend = await page.locator(`${tileSel(id)} [data-figure="count"]`).innerText();
      assert.equal(Number(legend), rows.reduce((n, r) => n + Number(r[4]), 0), 'the figures count what the export holds');
      await choose('live');
    },
  },
  {
    name: 'without recordings one quiet line says where history would come from (mock only)',
    fn: async () => {
      if (!mock) throw new Skip('needs a program without --record');
      const plain = await startMockServer({ devices: DEFAULT_DEVICES });
      const other = await openPage(browser.context);
      try {
        await other.page.goto(`${plain.url}/live`);
        const line = other.page.locator('[data-no-history]');
        await line.waitFor();
        assert.match(await line.innerText(), /--record DIR/);
        assert.equal(await other.page.locator('[data-ranges]').count(), 0);
      } finally {
        await other.page.close();
        await plain.stop();
      }
    },
  },
  {
    name: 'no page errors',
    fn: async () => {
      const errors = rec.console.filter((c) => /^pageerror|Uncaught|Warning: /.test(c.text));
      assert.deepEqual(errors.map((e) => e.text), []);
    },
  },
]);

await browser.close();
if (mock) await mock.stop();
console.log(`screenshots in ${artifacts}`);
process.exit(passed ? 0 : 1);

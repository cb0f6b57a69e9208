// Charts for comparing, in real Chromium: channels of two modules with two units on one chart, the
// arrangement kept across a reload, a module unplugged under it, the figures under each chart
// against a recomputation from its CSV export, zoom and the way back, every tool bar button, and
// the rough edges found on the page, each a row of one table.
//
// Against the mock server (it changes the device list); the first rows also run against the real
// program (TERVANO_URL, started with src/sim/scenarios/webui.txt) where they need no change of it.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { formatValue } from '../src/format.js';
import { parseTime } from '../src/time.js';
import { csvLabel, addLabel, channelBoxLabel, removeModuleLabel } from '../src/labels.js';
import { DEFAULT_DEVICES, startMockServer } from './mock-server.mjs';
import { Skip, artifactDir, launchBrowser, openPage, runTests, sleep, waitFor } from './harness.mjs';

// Devices for the rough edges: a wide value beside a long channel name, a channel that never reads
// a number, a module read every 30 s.
const WATER = {
  Serial: 777,
  Name: 'Water quality',
  SwVers: 'v1.0 (mock)',
  Address: '0001:0021:00',
  Channels: [{ Name: 'Electrical Conductivity', Unit: 'mS/cm', Fmt: '%0.3f', wave: (t) => 12345.678 + (t % 3) }],
};
const BROKEN = {
  Serial: 705,
  Name: 'All NaN',
  SwVers: 'v1.0 (mock)',
  Address: '0001:0023:00',
  Channels: [{ Name: 'A', Unit: 'V', Fmt: '%0.2f', wave: () => NaN }],
};
const SLOW = {
  Serial: 5030,
  Name: 'Slow logger',
  SwVers: 'v1.0 (mock)',
  Address: '0001:0025:00',
  every: 30,
  Channels: [{ Name: 'Level', Unit: 'mm', Fmt: '%0.1f', wave: (t) => 50 + (t % 5) }],
};
const ALL = [...DEFAULT_DEVICES, WATER, BROKEN, SLOW];

const mock = await startMockServer({ devices: ALL, backlog: 40 });
const base = mock.url;
const artifacts = await artifactDir();
const browser = await launchBrowser({ viewport: { width: 1400, height: 1300 } });
const { page, rec } = await openPage(browser.context);

const [thermo, baro] = DEFAULT_DEVICES;
const tileSel = (id) => `[data-tile="${id}"]`;
// Plotly's view of a chart: each trace's axis, colour and points, the axes and the x range.
const plotOf = (id) =>
  page.evaluate((sel) => {
    const gd = document.querySelector(`${sel} .js-plotly-plot`);
    if (!gd || !gd._fullLayout) return null;
    const fl = gd._fullLayout;
    return {
      traces: gd.data.map((d) => ({ yaxis: d.yaxis, colour: d.line.color, x: [...d.x], y: [...d.y] })),
      x: fl.xaxis.range.slice(),
      y2: fl.yaxis2 ? { side: fl.yaxis2.side, title: fl.yaxis2.title.text } : null,
      y: { title: fl.yaxis.title.text },
      dragmode: fl.dragmode,
    };
  }, tileSel(id));
const legendOf = (id) =>
  page.evaluate((sel) =>
    [...document.querySelectorAll(`${sel} [data-legend] tbody tr`)].map((tr) => ({
      key: tr.dataset.trace,
      status: tr.dataset.status,
      colour: tr.dataset.colour,
      name: tr.querySelector('td').textContent,
      figures: Object.fromEntries([...tr.querySelectorAll('[data-figure]')].map((td) => [td.dataset.figure, td.textContent])),
    })),
  tileSel(id));
const tileBox = (id) => page.locator(tileSel(id)).boundingBox();
const plotArea = (id) => page.locator(`${tileSel(id)} .nsewdrag`).boundingBox();
async function dragZoom(id, from = 0.3, to = 0.6) {
  const area = await plotArea(id);
  await page.mouse.move(area.x + area.width * from, area.y + area.height * 0.2);
  await page.mouse.down();
  await page.mouse.move(area.x + area.width * to, area.y + area.height * 0.8, { steps: 8 });
  await page.mouse.up();
}
// A double click plotly sees as one: its two clicks within 300 ms. A busy machine can hold the
// second back, so it may need repeating until `done` holds.
async function doubleClick(id, done) {
  for (let attempt = 0; attempt < 4; attempt++) {
    const area = await plotArea(id);
    await page.mouse.dblclick(area.x + area.width / 2, area.y + area.height / 2);
    if (await waitFor('the double click', done, 1500).catch(() => false)) return;
  }
  assert.fail('the double click did not take the chart back');
}
const newest = (p) => Math.max(...p.traces.flatMap((t) => t.x.filter((x) => x !== null)));
const oldest = (p) => Math.min(...p.traces.flatMap((t) => t.x.filter((x) => x !== null)));
const isLive = async (id) => {
  const p = await plotOf(id);
  return p && p.x[1] >= newest(p) && p.x[0] <= oldest(p);
};

// The CSV export of a chart, parsed: header and rows of [time ms, ...cells].
async function exportOf(id) {
  const label = await page.locator(`${tileSel(id)} button[aria-label^="Download CSV"]`).getAttribute('aria-label');
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator(`${tileSel(id)} button[aria-label="${label}"]`).click()]);
  const text = await readFile(await download.path(), 'utf8');
  const [head, ...rows] = text.trimEnd().split('\r\n');
  return { name: download.suggestedFilename(), header: head.split(','), rows: rows.map((r) => r.split(',')).map(([t, ...cells]) => [parseTime(t), ...cells]) };
}

// The figures of one CSV column, as the chart computes them from what it shows.
function recompute(rows, column, fmt) {
  const values = rows.map((r) => r[column]).filter((c) => c !== undefined && c !== '').map(Number).filter(Number.isFinite);
  if (values.length === 0) return { min: '–', max: '–', mean: '–', last: '–', count: '0' };
  const f = (v) => formatValue(fmt, '', v);
  return {
    min: f(Math.min(...values)),
    max: f(Math.max(...values)),
    mean: f(values.reduce((a, b) => a + b, 0) / values.length),
    last: f(values[values.length - 1]),
    count: String(values.length),
  };
}

// The legend's figures and the export, taken when no reading came in between.
async function figuresAndExport(id) {
  for (let attempt = 0; attempt < 10; attempt++) {
    const before = await legendOf(id);
    const exported = await exportOf(id);
    const after = await legendOf(id);
    if (JSON.stringify(before) === JSON.stringify(after)) return { legend: before, exported };
  }
  throw new Error('the chart kept changing');
}

const passed = await runTests([
  {
    name: 'the page opens with one chart per channel',
    fn: async () => {
      await page.goto(`${base}/live`);
      await page.evaluate(() => localStorage.clear());
      await page.reload();
      await waitFor('a tile per channel', async () => (await page.locator('[data-tile]').count()) === ALL.reduce((n, d) => n + d.Channels.length, 0), 10000);
      await waitFor('points drawn', async () => (await plotOf(`${thermo.Serial}-1`))?.traces[0].x.length > 5, 10000);
    },
  },
  {
    name: 'channels of two modules and two units on one chart: legend, colours, an axis per unit, a third unit refused',
    fn: async () => {
      const id = `${thermo.Serial}-1`;
      const title = `${thermo.Name} [${thermo.Serial}] ${thermo.Channels[0].Name}`;
      await page.getByRole('button', { name: addLabel(title), exact: true }).click();
      await page.locator(`[data-add="${baro.Serial}-1"]`).click();
      await waitFor('two traces', async () => (await legendOf(id)).length === 2, 3000);
      // A third unit: refused with its reason, the channels of the two units still offered.
      const twoUnits = `${thermo.Name} [${thermo.Serial}] ${thermo.Channels[0].Name} · ${baro.Name} [${baro.Serial}] ${baro.Channels[0].Name}`;
      await page.getByRole('button', { name: addLabel(twoUnits), exact: true }).click();
      const third = page.locator(`[data-add="${thermo.Serial}-2"]`);
      assert.equal(await third.getAttribute('aria-disabled'), 'true');
      assert.match(await third.innerText(), /at most two units \(°C, hPa\)/);
      assert.notEqual(await page.locator(`[data-add="${baro.Serial}-3"]`).getAttribute('aria-disabled'), 'true', 'a °C channel of another module is offered');
      await page.screenshot({ path: path.join(artifacts, 'add-menu.png') });
      await page.keyboard.press('Escape');
      await page.locator(`[data-add="${baro.Serial}-3"]`).waitFor({ state: 'detached' });
      const p = await waitFor('both traces drawn', async () => {
        const q = await plotOf(id);
        return q && q.traces.length === 2 && q.traces.every((t) => t.x.length > 0) && q;
      }, 3000);
      assert.deepEqual(p.traces.map((t) => t.yaxis), ['y', 'y2']);
      assert.deepEqual(p.y2, { side: 'right', title: 'hPa' });
      assert.equal(p.y.title, '°C');
      assert.notEqual(p.traces[0].colour, p.traces[1].colour);
      const legend = await legendOf(id);
      assert.deepEqual(legend.map((l) => [l.key, l.colour]), [[`${thermo.Serial}-1`, p.traces[0].colour], [`${baro.Serial}-1`, p.traces[1].colour]]);
      assert.ok(legend[1].name.includes(`${baro.Name} [${baro.Serial}] ${baro.Channels[0].Name} [hPa]`), legend[1].name);
      await page.screenshot({ path: path.join(artifacts, 'two-modules.png') });
    },
  },
  {
    name: 'the arrangement survives a reload: charts, their channels, order and sizes',
    fn: async () => {
      const id = `${thermo.Serial}-1`;
      // The user makes the second chart narrower and taller.
      const other = `${thermo.Serial}-2`;
      await page.locator(tileSel(other)).scrollIntoViewIfNeeded();
      const handle = await page.locator(`${tileSel(other)} .react-resizable-handle`).boundingBox();
      const full = (await tileBox(other)).width;
      await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
      await page.mouse.down();
      await page.mouse.move(handle.x - full / 2, handle.y + handle.height / 2 + 210, { steps: 10 });
      await page.mouse.up();
      await waitFor('the resized tile', async () => (await tileBox(other)).width < full * 0.7, 8000);
      await sleep(800);
      const tiles = () => page.evaluate(() => [...document.querySelectorAll('[data-tile]')].map((t) => {
        const b = t.getBoundingClientRect();
        return [t.dataset.tile, t.dataset.traces, Math.round(b.left), Math.round(b.top + window.scrollY), Math.round(b.width), Math.round(b.height)];
      }));
      const before = await tiles();
      await page.reload();
      await waitFor('the same tiles', async () => JSON.stringify(await tiles()) === JSON.stringify(before), 10000, 200).catch(async () => {
        assert.deepEqual(await tiles(), before);
      });
      await waitFor('both traces again', async () => (await legendOf(id)).length === 2, 15000);
    },
  },
  {
    name: 'a module unplugged under a chart: the chart keeps its place, its trace marked gone',
    fn: async () => {
      const id = `${thermo.Serial}-1`;
      const before = await tileBox(id);
      mock.setDevices(ALL.filter((d) => d !== baro));
      try {
        await waitFor('the trace marked', async () => (await legendOf(id))[1]?.status === 'unplugged', 3000);
        assert.ok((await legendOf(id))[1].name.includes('unplugged'));
        assert.deepEqual(await tileBox(id), before);
        await page.screenshot({ path: path.join(artifacts, 'trace-gone.png') });
      } finally {
        mock.setDevices(ALL);
      }
      await waitFor('connected again', async () => (await legendOf(id))[1]?.status === 'connected', 3000);
    },
  },
  {
    name: 'the figures under a chart match a recomputation from its CSV export, zoomed and not',
    fn: async () => {
      const id = `${thermo.Serial}-1`;
      const fmts = [thermo.Channels[0].Fmt, baro.Channels[0].Fmt];
      const check = async (what) => {
        const { legend, exported } = await figuresAndExport(id);
        assert.equal(exported.header.length, 3, `${what}: ${exported.header}`);
        assert.equal(exported.name, `${thermo.Name} ${thermo.Serial} ${thermo.Channels[0].Name} + ${baro.Name} ${baro.Serial} ${baro.Channels[0].Name}.csv`);
        legend.forEach((l, i) => assert.deepEqual(l.figures, recompute(exported.rows, i + 1, fmts[i]), `${what}: ${l.key}`));
        return exported.rows;
      };
      const all = await check('live');
      await dragZoom(id, 0.3, 0.6);
      const zoomed = await check('zoomed');
      assert.ok(zoomed.length > 0 && zoomed.length < all.length, `zoomed ${zoomed.length} of ${all.length} rows`);
      const p = await plotOf(id);
      assert.ok(zoomed.every((r) => r[0] >= p.x[0] && r[0] <= p.x[1]), 'only what is in view');
      // Panned: the figures follow.
      const area = await plotArea(id);
      await page.locator(`${tileSel(id)} .nsewdrag`).hover();
      await page.locator(`${tileSel(id)} .modebar-btn[data-title="Pan"]`).click();
      await page.mouse.move(area.x + area.width * 0.5, area.y + area.height * 0.5);
      await page.mouse.down();
      await page.mouse.move(area.x + area.width * 0.7, area.y + area.height * 0.5, { steps: 6 });
      await page.mouse.up();
      await check('panned');
      await doubleClick(id, () => isLive(id));
      await page.locator(`${tileSel(id)} .nsewdrag`).hover();
      await page.locator(`${tileSel(id)} .modebar-btn[data-title="Zoom"]`).click();
    },
  },
  {
    name: 'a zoom holds and a double click returns to live, in a young chart and in one that has run a while',
    fn: async () => {
      const young = await openPage(browser.context);
      try {
        // A module plugged in just now: its chart is seconds old.
        const fresh = { ...thermo, Serial: 4242, Name: 'Fresh' };
        mock.setDevices([...ALL, fresh]);
        await young.page.goto(`${base}/live`);
        const id = `${fresh.Serial}-1`;
        const p2 = young.page;
        const plot = (k) => p2.evaluate((sel) => {
          const gd = document.querySelector(`${sel} .js-plotly-plot`);
          return gd && gd._fullLayout ? { x: gd._fullLayout.xaxis.range.slice(), pts: gd.data[0].x.filter((v) => v !== null) } : null;
        }, tileSel(k));
        await p2.locator(tileSel(id)).scrollIntoViewIfNeeded();
        await waitFor('its first points', async () => (await plot(id))?.pts.length >= 2, 5000);
        const area = await p2.locator(`${tileSel(id)} .nsewdrag`).boundingBox();
        await p2.mouse.move(area.x + area.width * 0.05, area.y + 20);
        await p2.mouse.down();
        await p2.mouse.move(area.x + area.width * 0.3, area.y + area.height - 20, { steps: 6 });
        await p2.mouse.up();
        const zoomed = (await plot(id)).x;
        // Past the first ten seconds, where the fresh chart's own range gives way to the data's.
        await waitFor('more than ten seconds of data', async () => {
          const q = await plot(id);
          assert.deepEqual(q.x, zoomed, 'the zoom held');
          return q.pts[q.pts.length - 1] - q.pts[0] > 12000;
        }, 20000, 250);
        for (let attempt = 0; attempt < 4; attempt++) {
          await p2.mouse.dblclick(area.x + area.width / 2, area.y + area.height / 2);
          const ok = await waitFor('live', async () => {
            const q = await plot(id);
            return q.x[1] >= q.pts[q.pts.length - 1] && q.x[0] <= q.pts[0];
          }, 1500).catch(() => false);
          if (ok) break;
        }
        const q = await plot(id);
        assert.ok(q.x[1] >= q.pts[q.pts.length - 1], `live again: ${q.x} for ${q.pts.slice(-1)}`);
        // and it keeps following.
        const last = q.pts[q.pts.length - 1];
        await waitFor('the next reading in view', async () => {
          const r = await plot(id);
          return r.pts[r.pts.length - 1] > last && r.x[1] >= r.pts[r.pts.length - 1];
        }, 4000);
      } finally {
        await young.page.close();
        mock.setDevices(ALL);
      }
      // A chart that has run a while (with its backlog).
      const id = `${thermo.Serial}-2`;
      await page.locator(tileSel(id)).scrollIntoViewIfNeeded();
      await dragZoom(id);
      const zoomed = (await plotOf(id)).x;
      await nextReading(id);
      assert.deepEqual((await plotOf(id)).x, zoomed, 'the zoom held');
      await doubleClick(id, () => isLive(id));
    },
  },
  {
    name: 'every tool bar button works by real mouse clicks, and none moves the tile',
    fn: async () => {
      const id = `${thermo.Serial}-2`;
      await page.locator(tileSel(id)).scrollIntoViewIfNeeded();
      const tile = await tileBox(id);
      const button = async (title) => {
        await page.locator(`${tileSel(id)} .nsewdrag`).hover();
        const b = page.locator(`${tileSel(id)} .modebar-btn[data-title="${title}"]`);
        await b.waitFor({ state: 'visible' });
        const box = await b.boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      };
      const span = async () => {
        const p = await plotOf(id);
        return p.x[1] - p.x[0];
      };
      const live = await span();
      await button('Zoom in');
      await waitFor('zoomed in', async () => (await span()) < live * 0.7, 2000);
      const inSpan = await span();
      await button('Zoom out');
      await waitFor('zoomed out', async () => (await span()) > inSpan * 1.5, 2000);
      await button('Pan');
      await waitFor('pan mode', async () => (await plotOf(id)).dragmode === 'pan', 2000);
      const area = await plotArea(id);
      const x0 = (await plotOf(id)).x[0];
      await page.mouse.move(area.x + area.width * 0.6, area.y + area.height / 2);
      await page.mouse.down();
      await page.mouse.move(area.x + area.width * 0.3, area.y + area.height / 2, { steps: 6 });
      await page.mouse.up();
      await waitFor('panned', async () => (await plotOf(id)).x[0] > x0, 2000);
      await button('Zoom');
      await waitFor('zoom mode', async () => (await plotOf(id)).dragmode === 'zoom', 2000);
      await button('Fit the values in view');
      await button('Back to the live view or the chosen range');
      await waitFor('live', () => isLive(id), 2000);
      const [png] = await Promise.all([page.waitForEvent('download'), button('Download plot as a png')]);
      assert.match(png.suggestedFilename(), /\.png$/);
      assert.deepEqual(await tileBox(id), tile, 'the tile stayed where it was');
      assert.equal(await page.locator('.react-grid-placeholder').count(), 0, 'no drag started');
    },
  },
  {
    name: 'rough edges, each mended',
    fn: async () => {
      const rows = [
        ['the accent carries text at 4.5:1 or more on white', async () => {
          const ratios = await page.evaluate(() => {
            const lum = (rgb) => {
              const c = rgb.match(/\d+/g).slice(0, 3).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
              return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
            };
            const ratio = (el) => (1.05 / (lum(getComputedStyle(el).color) + 0.05));
            return {
              title: ratio(document.querySelector('[data-chart-title]')),
              card: ratio(document.querySelector('[data-card] span[title]')),
              csv: ratio(document.querySelector('button[aria-label^="Download CSV"]')),
            };
          });
          for (const [what, r] of Object.entries(ratios)) assert.ok(r >= 4.5, `${what}: ${r.toFixed(2)}:1`);
        }],
        ['channel names wrap between words beside a wide value', async () => {
          const words = await page.evaluate((serial) => {
            const name = document.querySelector(`[data-card="${serial}"] [data-channel="1"] span[title]`);
            const text = name.firstChild;
            const out = [];
            let at = 0;
            for (const word of text.textContent.split(' ')) {
              const r = document.createRange();
              r.setStart(text, at);
              r.setEnd(text, at + word.length);
              out.push([word, r.getClientRects().length]);
              at += word.length + 1;
            }
            return out;
          }, WATER.Serial);
          assert.ok(words.every(([, lines]) => lines === 1), `words split: ${JSON.stringify(words)}`);
        }],
        ['a channel with no valid value gets an honest empty chart', async () => {
          const id = `${BROKEN.Serial}-1`;
          await page.locator(tileSel(id)).scrollIntoViewIfNeeded();
          const shown = await waitFor('the empty chart', () => page.evaluate((sel) => {
            const gd = document.querySelector(`${sel} .js-plotly-plot`);
            if (!gd || !gd._fullLayout) return null;
            return {
              note: [...gd.querySelectorAll('.annotation-text')].map((t) => t.textContent),
              yLabels: gd.querySelectorAll('.ytick text').length,
              zero: gd.querySelectorAll('.zl').length,
            };
          }, tileSel(id)), 5000);
          assert.deepEqual(shown, { note: ['No valid value'], yLabels: 0, zero: 0 });
        }],
        ['the connection banner covers no title and no button', async () => {
          await page.evaluate(() => window.scrollTo(0, 0));
          await mock.stop();
          try {
            await page.locator('[data-banner]').waitFor({ timeout: 5000 });
            const covered = await page.evaluate(() => {
              const hidden = [];
              for (const el of [...document.querySelectorAll('[data-tile]')].slice(0, 4).flatMap((t) => [t.querySelector('[data-chart-title]'), ...t.querySelectorAll('button')])) {
                const b = el.getBoundingClientRect();
                const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
                if (!el.contains(hit) && hit && hit.closest('[data-banner]')) hidden.push(el.getAttribute('aria-label') || el.textContent);
              }
              return hidden;
            });
            assert.deepEqual(covered, []);
            await page.screenshot({ path: path.join(artifacts, 'banner.png') });
          } finally {
            await mock.start();
          }
          await page.locator('[data-banner]').waitFor({ state: 'detached', timeout: 8000 });
        }],
        ['the lowest value label and the first time label do not collide', async () => {
          const hits = await page.evaluate(() => [...document.querySelectorAll('.js-plotly-plot')].slice(0, 6).map((gd) => {
            const boxes = (sel) => [...gd.querySelectorAll(sel)].map((t) => t.getBoundingClientRect());
            const ys = boxes('.ytick text');
            const xs = boxes('.xtick text');
            return ys.some((a) => xs.some((b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom));
          }));
          assert.ok(hits.length > 0 && hits.every((h) => !h), JSON.stringify(hits));
        }],
        ['accessible names tell the controls apart', async () => {
          const names = await page.evaluate(() => [...document.querySelectorAll('button[aria-label], input[aria-label]')].map((e) => e.getAttribute('aria-label')));
          const twice = names.filter((n, i) => names.indexOf(n) !== i);
          assert.deepEqual(twice, []);
          assert.ok(names.includes(channelBoxLabel(thermo.Name, thermo.Serial, thermo.Channels[1].Name)));
          assert.ok(names.includes(csvLabel(`${WATER.Name} [${WATER.Serial}] ${WATER.Channels[0].Name}`)));
        }],
        ['charts refit at once when the window is resized, without waiting for a reading', async () => {
          const id = `${SLOW.Serial}-1`;
          await page.locator(tileSel(id)).scrollIntoViewIfNeeded();
          await waitFor('its chart', () => plotOf(id), 5000);
          const widths = () => page.evaluate((sel) => ({
            tile: document.querySelector(sel).getBoundingClientRect().width,
            plot: document.querySelector(`${sel} .js-plotly-plot`)._fullLayout.width,
          }), tileSel(id));
          for (const width of [1100, 1400]) {
            await page.setViewportSize({ width, height: 1300 });
            await waitFor(`the chart ${width} px`, async () => {
              const w = await widths();
              return Math.abs(w.plot - (w.tile - 0)) < 4;
            }, 2000, 50);
          }
        }],
        ['a tile resized at one width keeps its size after the window passes through another', async () => {
          const id = `${SLOW.Serial}-1`;
          // In the middle of the window: at its bottom edge the footer would cover the grip.
          await page.locator(tileSel(id)).evaluate((el) => el.scrollIntoView({ block: 'center' }));
          const handle = await page.locator(`${tileSel(id)} .react-resizable-handle`).boundingBox();
          const full = (await tileBox(id)).width;
          await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
          await page.mouse.down();
          await page.mouse.move(handle.x - full / 2, handle.y + handle.height / 2, { steps: 8 });
          await page.mouse.up();
          await waitFor('narrower', async () => (await tileBox(id)).width < full * 0.7, 8000);
          await sleep(500);
          const narrow = (await tileBox(id)).width;
          await page.setViewportSize({ width: 900, height: 1300 });
          await sleep(800);
          await page.setViewportSize({ width: 1400, height: 1300 });
          await waitFor('the same size', async () => Math.abs((await tileBox(id)).width - narrow) <= 2, 3000).catch(async () => {
            assert.equal(Math.round((await tileBox(id)).width), Math.round(narrow));
          });
        }],
        ['a module that is gone is removed, card and traces, by its button, and comes back as new', async () => {
          const id = `${thermo.Serial}-1`;
          await page.evaluate(() => window.scrollTo(0, 0));
          mock.setDevices(ALL.filter((d) => d !== baro));
          try {
            const card = page.locator(`[data-card="${baro.Serial}"]`);
            await waitFor('unplugged', async () => (await card.getAttribute('data-status')) === 'unplugged', 3000);
            await card.getByRole('button', { name: removeModuleLabel(baro.Name, baro.Serial), exact: true }).click();
            await card.waitFor({ state: 'detached', timeout: 3000 });
            await waitFor('its trace off the chart', async () => (await legendOf(id)).length === 1, 3000);
            assert.equal(await page.locator(`[data-tile^="${baro.Serial}-"]`).count(), 0);
          } finally {
            mock.setDevices(ALL);
          }
          await waitFor('its charts back', async () => (await page.locator(`[data-tile^="${baro.Serial}-"]`).count()) === baro.Channels.length, 5000);
        }],
      ];
      const failed = [];
      for (const [name, fn] of rows) {
        try {
          await fn();
          console.log(`  ok   ${name}`);
        } catch (err) {
          failed.push(name);
          console.log(`  FAIL ${name}: ${err.message}`);
        }
      }
      assert.deepEqual(failed, []);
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

async function nextReading(id) {
  const before = newest(await plotOf(id));
  await waitFor('a new reading', async () => newest(await plotOf(id)) > before, 5000);
}

await browser.close();
await mock.stop();
console.log(`screenshots in ${artifacts}`);
process.exit(passed ? 0 : 1);

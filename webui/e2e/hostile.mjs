// The page against a program whose devices send hostile names and values (TERVANO_URL): names with
// HTML, control characters and bytes that are not UTF-8, hundreds of channels, NaN. The page must
// keep running, show every name as text (nothing in a name becomes markup) and keep drawing the
// healthy device's chart.
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifactDir, launchBrowser, openPage, runTests, waitFor } from './harness.mjs';

const base = process.env.TERVANO_URL.replace(/\/$/, '');
const artifacts = await artifactDir();
const browser = await launchBrowser({ viewport: { width: 1400, height: 1300 } });
const { page, rec } = await openPage(browser.context);

const devices = async () => (await fetch(`${base}/devices`)).json();
const healthyOf = (list) => Object.values(list).find((d) => /Healthy/.test(d.Name));

const passed = await runTests([
  {
    name: 'the page shows the devices, the healthy one with a live chart',
    fn: async () => {
      await page.goto(`${base}/live`);
      const healthy = await waitFor('the healthy device', async () => healthyOf(await devices()), 30000);
      const key = `${healthy.Serial}-1`;
      await waitFor('the healthy device card', () => page.getByText(String(healthy.Serial), { exact: true }).count(), 15000);
      const points = () =>
        page.evaluate((k) => document.querySelector(`[data-tile="${k}"] .js-plotly-plot`)?.data?.[0].y.length || 0, key);
      // Scrolled to without waiting for the tile to hold still: with devices coming and going every
      // second, the grid (and so the tile's size) keeps changing under a loaded machine.
      await waitFor('its tile', () => page.evaluate((k) => {
        const tile = document.querySelector(`[data-tile="${k}"]`);
        if (tile) tile.scrollIntoView({ block: 'center' });
        return Boolean(tile);
      }, key), 15000);
      const before = await waitFor('points on its chart', points, 20000);
      await waitFor('more points', async () => (await points()) > before, 10000);
    },
  },
  {
    name: 'names are text: nothing in them becomes an element, a link or a script',
    fn: async () => {
      // The device with markup in its name comes and goes (and its set-up may be retried): take the
      // page as it is while that device is listed, both by the program and on the page.
      const snapshot = async () => ({
        list: await devices(),
        found: await page.evaluate(() => ({
          images: [...document.querySelectorAll('img')].map((i) => i.alt),
          handlers: document.querySelectorAll('[onerror], [onload], [onclick]').length,
          scripts: [...document.scripts].map((s) => s.src).filter((src) => !/\/static\//.test(src)),
          links: [...document.querySelectorAll('a')].map((a) => a.getAttribute('href') || a.getAttribute('xlink:href')),
          text: document.body.textContent,
          titles: [...document.querySelectorAll('.gtitle')].map((t) => t.textContent),
        })),
      });
      const markedIn = (list) => Object.values(list).filter((d) => /<[a-z/]/i.test(d.Name));
      // A name with markup in it is on the page exactly as the program sent it.
      const { list, found } = await waitFor('a device with markup in its name, shown as text', async () => {
        const shot = await snapshot();
        const marked = markedIn(shot.list);
        return marked.length > 0 && marked.every((d) => shot.found.text.includes(d.Name)) ? shot : null;
      }, 60000, 250);
      const marked = markedIn(list);
      assert.deepEqual(found.images.filter((alt) => alt !== 'KVO'), []);
      assert.equal(found.handlers, 0);
      assert.deepEqual(found.scripts, []);
      assert.ok(found.links.every((href) => !href || !/^javascript:/i.test(href)), `links ${found.links}`);
      const titled = found.titles.filter((t) => marked.some((d) => t.includes(d.Name)));
      const drawnMarked = found.titles.filter((t) => marked.some((d) => t.includes(`[${d.Serial}]`)));
      assert.equal(titled.length, drawnMarked.length, `chart titles ${JSON.stringify(drawnMarked)}`);
      await page.screenshot({ path: path.join(artifacts, 'hostile.png') });
    },
  },
  {
    name: 'the page answers every click while modules come and go; how fast is a figure, not a check',
    fn: async () => {
      await page.evaluate(() => {
        window.inputTimes = [];
        window.longTasks = [];
        new PerformanceObserver((list) => window.inputTimes.push(...list.getEntries().map((e) => [e.processingStart - e.startTime, e.duration]))).observe({ type: 'event', durationThreshold: 16 });
        new PerformanceObserver((list) => window.longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
      });
      const t0 = Date.now();
      let rounds = 0;
      let clicked = 0;
      const unanswered = [];
      // The healthy module never leaves: its box is always there to be clicked.
      const healthy = healthyOf(await devices());
      const box = page.locator(`[data-card="${healthy.Serial}"] [data-channel="1"] input`);
      while (Date.now() - t0 < 20000) {
        // Tick and untick the healthy module's channel, scroll, hover a chart.
        const was = await box.isChecked();
        await box.click({ timeout: 5000 });
        clicked += 1;
        await waitFor('the box to follow the click', async () => (await box.isChecked()) !== was, 5000, 50).catch(() => unanswered.push(rounds));
        await page.mouse.wheel(0, rounds % 2 ? 300 : -300);
        await page.mouse.move(700 + (rounds % 5) * 50, 500);
        rounds += 1;
        await new Promise((r) => setTimeout(r, 400));
      }
      const { inputs, longs } = await page.evaluate(() => ({ inputs: window.inputTimes, longs: window.longTasks }));
      const delays = inputs.map(([d]) => d).sort((a, b) => a - b);
      const durations = inputs.map(([, d]) => d).sort((a, b) => a - b);
      const p95 = (l) => (l.length ? l[Math.min(l.length - 1, Math.floor(l.length * 0.95))] : 0);
      console.log(
        `  ${rounds} rounds of input in 20 s: input delay p95 ${p95(delays).toFixed(0)} ms, max ${Math.max(0, ...delays).toFixed(0)} ms; ` +
          `input to next paint p95 ${p95(durations).toFixed(0)} ms, max ${Math.max(0, ...durations).toFixed(0)} ms (${inputs.length} events over 16 ms); ` +
          `long tasks ${longs.length}, over 200 ms ${longs.filter((d) => d > 200).length}, longest ${Math.max(0, ...longs).toFixed(0)} ms`,
      );
      assert.deepEqual(unanswered, [], `${unanswered.length} of ${clicked} clicks left the box as it was for 5 s`);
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
process.exit(passed ? 0 : 1);

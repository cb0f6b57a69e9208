// The page shows only what is current and says so when it is not: a channel that reads no number,
// a module that leaves and comes back, a module read only every 5 s, long names at 1024 px, a
// module that cannot be opened, no module at all. Against a running program (TERVANO_URL, started
// with src/sim/scenarios/webui.txt) or, when that is not set, the mock server playing the same devices.
import assert from 'node:assert/strict';
import path from 'node:path';
import { NO_VALUE, formatValue } from '../src/format.js';
import { parseTime } from '../src/time.js';
import { DEFAULT_DEVICES, SLOW_DEVICE, startMockServer } from './mock-server.mjs';
import { Skip, artifactDir, launchBrowser, openPage, runTests, sleep, waitFor } from './harness.mjs';

// The devices of src/sim/scenarios/webui.txt, for the mock.
const LONG_NAMED = {
  Serial: 31337,
  Name: 'Climate chamber logger with a rather long descriptive name, bench 4 left',
  SwVers: 'v1.0 (mock)',
  Address: '0001:0013:00 behind the hub on the left side of bench 4',
  Channels: [{ Name: 'Temperature near the door of the climate chamber', Unit: '°C', Fmt: '%0.2f', wave: (t) => 40 + Math.sin(t / 9) }],
};
// Away for 4 s of every 20 s, like a module pulled out and put back.
const LEAVER = {
  Serial: 600,
  Name: 'Leaver',
  SwVers: 'v1.0 (mock)',
  Address: '0001:0015:00',
  absent: (t) => t % 20 >= 12 && t % 20 < 16,
  Channels: [{ Name: 'Level', Unit: 'mm', Fmt: '%0.1f', wave: (t) => 50 + 10 * Math.sin(t / 4) }],
};
const LOCKED = [{ path: '0001:0017:00', reason: 'open failed (permission denied)' }];

const external = process.env.TERVANO_URL;
const mock = external ? null : await startMockServer({ devices: [...DEFAULT_DEVICES, SLOW_DEVICE, LONG_NAMED, LEAVER], unopened: LOCKED });
const base = (external || mock.url).replace(/\/$/, '');
const artifacts = await artifactDir();
const devices = async () => (await fetch(`${base}/devices`)).json();
const byName = (list, re) => Object.values(list).find((d) => re.test(d.Name));

const browser = await launchBrowser({ viewport: { width: 1400, height: 1300 } });
const { page, rec } = await openPage(browser.context);
await page.goto(`${base}/live`);
const initial = await waitFor('the devices', async () => {
  const list = await devices();
  return byName(list, /Slow/) && byName(list, /Leaver/) && list;
}, 30000, 500);

const trace = (p, key) =>
  p.evaluate((k) => {
    const gd = document.querySelector(`[data-tile="${k}"] .js-plotly-plot`);
    if (!gd || !gd.data) return null;
    const { x, y } = gd.data[0];
    // plotly draws each unbroken stretch of the line as a path of its own.
    const lines = [...gd.querySelectorAll('.scatterlayer .js-line')];
    const segments = lines.reduce((n, l) => n + ((l.getAttribute('d') || '').match(/M/g) || []).length, 0);
    return { x: [...x], y: [...y], lastX: x[x.length - 1], segments };
  }, key);
const valueText = (p, serial, channel) => p.locator(`[data-card="${serial}"] [data-channel="${channel}"] [data-value]`).innerText();
const boxOf = (p, selector) => p.evaluate((sel) => {
  const el = document.querySelector(sel);
  if (!el) return null;
  const b = el.getBoundingClientRect();
  return { left: b.left, right: b.right, top: b.top, bottom: b.bottom };
}, selector);
const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

const passed = await runTests([
  {
    name: 'a channel that reads no number shows no value, and its chart a gap',
    fn: async () => {
      const key = await waitFor('a reading that is no number', async () => Object.keys(rec.last).find((k) => rec.last[k] === null), 30000, 100);
      const [serial, channel] = key.split('-');
      await page.locator(`[data-tile="${key}"]`).scrollIntoViewIfNeeded();
      // The card never keeps the last good value for a reading that is no number.
      await waitFor('the card to say so', async () => rec.last[key] !== null || (await valueText(page, serial, channel)) === NO_VALUE, 3000, 20);
      // Two valid readings on either side of one that is none: two stretches of line, none across.
      const broken = await waitFor('valid readings after one that is none, drawn', async () => {
        const t = await trace(page, key);
        // A reading without a value is drawn from NaN (or the infinity the program names).
        const ok = (y) => typeof y === 'number' && Number.isFinite(y);
        const nul = t.y.findIndex((y, i) => !ok(y) && t.x[i] !== null && i > 1 && ok(t.y[i - 1]) && ok(t.y[i - 2]));
        const rest = nul > 0 ? t.y.slice(nul) : [];
        return rest.some((y, i) => i > 0 && ok(y) && ok(rest[i - 1])) && t;
      }, 30000, 200);
      assert.ok(broken.segments >= 2, `the line is broken at the missing value (${broken.segments} segment(s))`);
      await waitFor('no value on the card', async () => (await valueText(page, serial, channel)) === NO_VALUE, 30000, 50);
      await page.screenshot({ path: path.join(artifacts, 'no-valid-value.png') });
    },
  },
  {
    name: 'a module read every 5 s shows its value within a second of opening the page',
    fn: async () => {
      const slow = byName(initial, /Slow/);
      const key = `${slow.Serial}-1`;
      const cha = slow.Channels['1'];
      // Opened half a second after one of its readings: the next one is 4.5 s away.
      const from = rec.frames.length;
      await waitFor('a reading of the slow module', async () => rec.frames.slice(from).some((f) => f.type === 'rt-data' && f.serial === slow.Serial), 12000, 20);
      await sleep(500);
      const second = await openPage(browser.context);
      try {
        await second.page.goto(`${base}/live`);
        const greeted = await waitFor('the device list', async () => second.rec.frames.find((f) => f.type === 'devices'), 10000, 10);
        const shownAt = await waitFor('its value on the card', async () => {
          const text = await valueText(second.page, slow.Serial, '1').catch(() => '');
          return text && text !== cha.Unit && Date.now();
        }, 3000, 20);
        const readings = second.rec.frames.filter((f) => f.type === 'rt-data' && f.serial === slow.Serial && f.t <= shownAt);
        console.log(`value shown ${shownAt - greeted.t} ms after the device list`);
        assert.deepEqual(readings, [], 'the value came with the greeting, before the next reading');
        assert.ok(second.rec.frames.some((f) => f.type === 'last-readings'), 'last readings in the greeting');
        assert.equal(await valueText(second.page, slow.Serial, '1'), formatValue(cha.Fmt, cha.Unit, second.rec.last[key]));
        // Its chart has the point too, and a fresh time axis names every tick once.
        const t = await waitFor('the point on its chart', async () => {
          const tr = await trace(second.page, key);
          return tr && tr.x.length === 1 && tr;
        }, 2000, 20);
        assert.equal(t.lastX, parseTime(second.rec.lastTime[key]));
        const ticks = await second.page.evaluate((k) => [...document.querySelectorAll(`[data-tile="${k}"] .xtick text`)].map((e) => e.textContent), key);
        assert.deepEqual(ticks.filter((l, i) => ticks.indexOf(l) !== i), [], `time ticks ${JSON.stringify(ticks)}`);
        await second.page.screenshot({ path: path.join(artifacts, 'first-value.png') });
      } finally {
        await second.page.close();
      }
    },
  },
  {
    name: 'a module that leaves and comes back leaves a gap in its charts',
    fn: async () => {
      const leaver = byName(initial, /Leaver/);
      const key = `${leaver.Serial}-1`;
      const card = page.locator(`[data-card="${leaver.Serial}"]`);
      // Its chart goes with it: the last figure drawn before it left is the one to compare with.
      await page.locator(`[data-tile="${key}"]`).scrollIntoViewIfNeeded();
      let before = null;
      await waitFor('the module to leave', async () => {
        before = (await trace(page, key)) || before;
        return (await card.getAttribute('data-status')) === 'unplugged';
      }, 30000, 50);
      const lastBefore = before.x.filter((x) => x !== null).pop();
      // Its card stays, marked, and its chart in its place.
      assert.ok((await card.innerText()).includes('Unplugged'));
      assert.equal(await page.locator(`[data-tile="${key}"]`).count(), 1);
      await waitFor('the module to come back', async () => (await card.getAttribute('data-status')) === 'connected', 30000, 50);
      await page.locator(`[data-tile="${key}"]`).scrollIntoViewIfNeeded();
      // Two readings after its return: a lone point after a gap is no line yet.
      const after = await waitFor('two readings after its return', async () => {
        const t = await trace(page, key);
        return t && t.x.filter((x) => x !== null && x > lastBefore).length >= 2 && t;
      }, 10000, 100);
      const at = after.x.indexOf(lastBefore);
      const gap = after.x.findIndex((x, i) => i > at && x === null);
      assert.ok(at >= 0 && gap > at && gap < after.x.length - 1, `a gap after ${lastBefore}: ${JSON.stringify(after.x.slice(at))}`);
      assert.ok(after.segments >= 2, 'no line across the absence');
      await page.screenshot({ path: path.join(artifacts, 'unplug-gap.png') });
    },
  },
  {
    name: 'titles and cards stay readable with long names, at 1024 px and at 1400 px',
    fn: async () => {
      const long = byName(initial, /long/);
      const key = `${long.Serial}-1`;
      for (const width of [1024, 1400]) {
        await page.setViewportSize({ width, height: 800 });
        const tile = page.locator(`[data-tile="${key}"]`);
        await tile.scrollIntoViewIfNeeded();
        await sleep(300);
        const title = `[data-tile="${key}"] [data-chart-title]`;
        // The module part gives way; the channel, the part that tells tiles apart, stays whole.
        const cut = await page.evaluate((sel) => {
          const el = document.querySelector(sel);
          const module = el.querySelector('[data-title-module]');
          const channel = el.querySelector('[data-title-channel]');
          return {
            moduleCut: module.scrollWidth > module.clientWidth,
            channelWhole: channel.scrollWidth <= channel.clientWidth,
            full: el.getAttribute('title'),
            ellipsis: getComputedStyle(module).textOverflow,
          };
        }, title);
        assert.deepEqual(cut, { moduleCut: true, channelWhole: true, full: `${long.Name} [${long.Serial}] ${long.Channels['1'].Name}`, ellipsis: 'ellipsis' });
        // The title starts inside its tile, beside the CSV button and clear of plotly's tool bar.
        await tile.locator('.nsewdrag').hover();
        await page.locator(`[data-tile="${key}"] .modebar`).waitFor({ state: 'visible' });
        const [titleBox, tileBox, csv, modebar] = await Promise.all([
          boxOf(page, title),
          boxOf(page, `[data-tile="${key}"]`),
          boxOf(page, `[data-tile="${key}"] button[aria-label^="Download CSV"]`),
          boxOf(page, `[data-tile="${key}"] .modebar`),
        ]);
        assert.ok(titleBox.left >= tileBox.left && titleBox.right <= tileBox.right, `title inside its tile at ${width} px`);
        assert.ok(!overlap(titleBox, csv), `CSV button clear of the title at ${width} px`);
        assert.ok(!overlap(titleBox, modebar), `tool bar clear of the title at ${width} px`);
        // The card keeps its serial number in view; the drawer never scrolls sideways.
        const card = await page.evaluate((serial) => {
          const el = document.querySelector(`[data-card="${serial}"]`);
          const box = el.getBoundingClientRect();
          const serialEl = [...el.querySelectorAll('span')].find((s) => s.textContent === String(serial));
          const sb = serialEl.getBoundingClientRect();
          const drawer = el.closest('.MuiDrawer-paper');
          return { serialInside: sb.left >= box.left && sb.right <= box.right && sb.width > 0, sideways: drawer.scrollWidth > drawer.clientWidth };
        }, long.Serial);
        assert.deepEqual(card, { serialInside: true, sideways: false });
        await page.locator(`[data-card="${long.Serial}"]`).scrollIntoViewIfNeeded();
        await page.screenshot({ path: path.join(artifacts, `long-names-${width}.png`) });
      }
      await page.setViewportSize({ width: 1400, height: 1300 });
      await page.mouse.move(5, 5);
    },
  },
  {
    name: 'a module that cannot be opened is named, with what to do about it',
    fn: async () => {
      const hint = page.locator('[data-hint="inaccessible"]');
      await hint.waitFor({ timeout: 15000 });
      const text = await hint.innerText();
      assert.ok(/udev rule 70-tervano\.rules/.test(text), text);
      if (mock) assert.ok(text.includes(LOCKED[0].path), text);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(artifacts, 'inaccessible-hint.png') });
    },
  },
  {
    name: 'with no module the page says what to do (mock only)',
    fn: async () => {
      if (!mock) throw new Skip('needs the mock server to take every device away');
      mock.setDevices([]);
      mock.setInaccessible([]);
      try {
        const hint = page.locator('[data-hint="no-module"]');
        await hint.waitFor({ timeout: 5000 });
        assert.ok((await hint.innerText()).includes('Plug a data-logger module'));
        assert.equal(await page.locator('[data-hint="inaccessible"]').count(), 0);
        await page.screenshot({ path: path.join(artifacts, 'no-module-hint.png') });
      } finally {
        mock.setDevices([...DEFAULT_DEVICES, SLOW_DEVICE, LONG_NAMED, LEAVER]);
        mock.setInaccessible(LOCKED);
      }
      await page.locator('[data-hint="no-module"]').waitFor({ state: 'detached', timeout: 5000 });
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

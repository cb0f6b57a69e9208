// Browser tests of the page against a running program (TERVANO_URL, e.g. http://localhost:8787) or,
// when that is not set, against the mock server in this folder serving dist/.
//
// Against the real program the restart test needs TERVANO_STOP_CMD and TERVANO_START_CMD (shell
// commands that stop and start it on the same port); the device-list tests need the mock.
import assert from 'node:assert/strict';
import { execSync } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { formatValue } from '../src/format.js';
import { parseTime, recordingTime } from '../src/time.js';
import { channelBoxLabel, csvLabel, deviceBoxLabel } from '../src/labels.js';
import { csvFileName } from '../src/csv.js';
import { DEFAULT_DEVICES, startMockServer } from './mock-server.mjs';
import { Skip, artifactDir, launchBrowser, openPage, runTests, sleep, waitFor } from './harness.mjs';

const external = process.env.TERVANO_URL;
const mock = external ? null : await startMockServer({ backlog: 90 });
const base = (external || mock.url).replace(/\/$/, '');
const artifacts = await artifactDir();
const devices = await (await fetch(`${base}/devices`)).json();
const serials = Object.keys(devices);
if (serials.length === 0) throw new Error(`${base}/devices lists no device`);
const firstSerial = serials[0];
const firstChannels = Object.keys(devices[firstSerial].Channels);
const nameOf = (serial) => devices[serial].Name;
const tileKeys = serials.flatMap((s) => Object.keys(devices[s].Channels).map((c) => `${s}-${c}`));

// Tall enough for every tile of the mock to be in view: charts out of view are not redrawn.
const browser = await launchBrowser({ viewport: { width: 1400, height: 1300 } });
const { page, rec } = await openPage(browser.context);

// The chart's trace as plotly holds it: the times and values of the revision it last drew.
const trace = (key) =>
  page.evaluate((k) => {
    const gd = document.querySelector(`[data-tile="${k}"] .js-plotly-plot`);
    if (!gd || !gd.data || !gd.data[0]) return null;
    const { x, y } = gd.data[0];
    return { n: y.length, nx: x.length, firstX: x[0], lastX: x[x.length - 1], x: [...x], y: [...y] };
  }, key);
const tilesShown = () => page.$$eval('[data-tile]', (els) => els.map((e) => e.getAttribute('data-tile')).sort());
const nextSample = async (key, timeoutMs = 5000) => {
  const before = (await trace(key)).lastX;
  return waitFor(`a new sample on ${key}`, async () => {
    const t = await trace(key);
    return t.lastX !== before && t;
  }, timeoutMs);
};
const consoleSince = (t0, text) => rec.console.filter((c) => c.t >= t0 && c.text.startsWith(text));
// The labels of a chart's axes as drawn.
const tickLabels = (key) =>
  page.evaluate((k) => {
    const gd = document.querySelector(`[data-tile="${k}"] .js-plotly-plot`);
    const texts = (sel) => [...gd.querySelectorAll(sel)].map((t) => t.textContent);
    return { x: texts('.xtick text'), y: texts('.ytick text') };
  }, key);
const repeated = (labels) => labels.filter((l, i) => labels.indexOf(l) !== i);
// The chart's x range in its own numbers, and whether it follows the data.
const xRange = (key) =>
  page.evaluate((k) => {
    const ax = document.querySelector(`[data-tile="${k}"] .js-plotly-plot`)._fullLayout.xaxis;
    return { range: ax.range.map(ax.r2l) };
  }, key);
// Index of the first gap (null time) in a trace after position `after`, or -1.
const gapAfter = (t, after) => t.x.findIndex((x, i) => i > after && x === null);
const sliderKey = (key) =>
  page.evaluate((k) => document.querySelector('[role=slider]').dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })), key);

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('"/" becomes "/live" with top bar, drawer, grid and footer', async () => {
  await page.goto(`${base}/index.html`);
  const entries = await page.evaluate(() => history.length);
  await page.goto(`${base}/`);
  await page.waitForURL(/\/live$/);
  // The redirect replaces the "/" entry instead of adding one.
  assert.equal(await page.evaluate(() => history.length), entries + 1);
  await page.getByText('Dataloggers and measuring instruments').waitFor();
  assert.equal(await page.getByAltText('KVO').count(), 1);
  await page.getByText('History', { exact: true }).waitFor();
  assert.equal(await page.getByRole('slider').getAttribute('aria-valuenow'), '180');
  await waitFor('version in the footer', async () => {
    const text = await page.locator('footer').innerText();
    return rec.version && text.includes(`(${rec.version.core}/v2.1)`) && text.includes('KVO Instruments');
  });
  await waitFor('a tile per channel', async () => JSON.stringify(await tilesShown()) === JSON.stringify([...tileKeys].sort()));
  // Reloading at /live is served the page again and shows the full view.
  await page.reload();
  await page.getByText('Dataloggers and measuring instruments').waitFor();
  assert.equal(new URL(page.url()).pathname, '/live');
});

test('device cards show name, serial, port address and formatted values', async () => {
  for (const serial of serials) {
    const dev = devices[serial];
    const card = page.locator(`[data-card="${serial}"]`);
    // Right after a reload the card may still show the module as known from the stored charts,
    // until the program's device list arrives.
    await waitFor(`card ${serial} connected`, async () => (await card.getAttribute('data-status')) === 'connected');
    const text = await card.innerText();
    for (const want of [dev.Name, serial, 'Port', dev.Address]) assert.ok(text.includes(want), `card ${serial} lacks ${want}: ${text}`);
    for (const [ch, cha] of Object.entries(dev.Channels)) {
      const row = card.locator(`[data-channel="${ch}"]`);
      assert.ok((await row.innerText()).includes(cha.Name));
      // The page and this recorder see the same frames; poll until both stand on the same one.
      await waitFor(`value of ${serial}-${ch}`, async () => {
        const want = formatValue(cha.Fmt, cha.Unit, rec.last[`${serial}-${ch}`]);
        return rec.last[`${serial}-${ch}`] !== undefined && (await row.locator('[data-value]').innerText()) === want;
      });
    }
  }
  const zeros = Object.entries(rec.last).filter(([, v]) => v === 0);
  if (mock) assert.ok(zeros.length > 0, 'the mock has a channel that reads 0');
  for (const [key] of zeros) {
    const [serial, ch] = key.split('-');
    const cha = devices[serial].Channels[ch];
    const shown = await page.locator(`[data-card="${serial}"] [data-channel="${ch}"] [data-value]`).innerText();
    assert.equal(shown, formatValue(cha.Fmt, cha.Unit, 0));
    assert.notEqual(shown, cha.Unit);
  }
});

test('charts get a new point every second', async () => {
  for (const key of tileKeys) await waitFor(`${key} has points`, async () => (await trace(key))?.n > 0);
  const key = tileKeys[0];
  const seen = new Set();
  // Four new ones: the first may follow the page's first history at any distance.
  await waitFor('four new samples', async () => {
    seen.add((await trace(key)).lastX);
    return seen.size >= 5;
  }, 10000, 50);
  const t = await trace(key);
  assert.equal(t.n, t.nx);
  // The chart gets times as milliseconds of the wall-clock time written in the text (checked against
  // the texts in the CSV test).
  assert.equal(typeof t.lastX, 'number');
  // Samples in time order; from the mock one a second, none lost on the way to the chart.
  const steps = t.x.slice(-4);
  for (let i = 1; i < steps.length; i++) {
    const gap = steps[i] - steps[i - 1];
    assert.ok(mock ? Math.abs(gap - 1000) < 250 : gap > 0, `sample spacing ${gap} ms`);
  }
  // Every label of every axis names its own tick.
  for (const k of tileKeys) {
    const labels = await tickLabels(k);
    assert.ok(labels.x.length > 1 && labels.y.length > 1, `${k} has ticks: ${JSON.stringify(labels)}`);
    assert.deepEqual([repeated(labels.x), repeated(labels.y)], [[], []], `${k} ticks ${JSON.stringify(labels)}`);
  }
  await page.screenshot({ path: path.join(artifacts, 'live.png') });
});

test('hovering a point shows its value in the channel\'s own format and unit', async () => {
  const key = tileKeys.find((k) => /e/.test(devices[k.split('-')[0]].Channels[k.split('-')[1]].Fmt));
  if (!key) throw new Skip('no channel shown in exponent notation');
  const cha = devices[key.split('-')[0]].Channels[key.split('-')[1]];
  await page.locator(`[data-tile="${key}"]`).scrollIntoViewIfNeeded();
  const point = await page.evaluate((k) => {
    const gd = document.querySelector(`[data-tile="${k}"] .js-plotly-plot`);
    const { x, y } = gd.data[0];
    let i = y.length - 1;
    while (i > 0 && y[i] === null) i--;
    const xa = gd._fullLayout.xaxis;
    const ya = gd._fullLayout.yaxis;
    const box = gd.getBoundingClientRect();
    return { px: box.left + xa._offset + xa.l2p(x[i]), py: box.top + ya._offset + ya.l2p(y[i]), value: y[i] };
  }, key);
  await page.mouse.move(point.px, point.py);
  const label = await waitFor('the hover label', async () => {
    const text = await page.locator(`[data-tile="${key}"] [data-hover]`).first().textContent({ timeout: 200 }).catch(() => '');
    return text;
  }, 3000);
  assert.ok(label.includes(formatValue(cha.Fmt, cha.Unit, point.value)), `hover label ${JSON.stringify(label)} for ${point.value} in ${cha.Fmt}`);
  await page.screenshot({ path: path.join(artifacts, 'hover.png') });
  // The tool bar shows, without the chart library's logo.
  assert.ok((await page.locator(`[data-tile="${key}"] .modebar-btn`).count()) > 0, 'tool bar shown');
  assert.equal(await page.locator('.modebar-btn--logo').count(), 0, 'no chart library logo');
  await page.mouse.move(5, 5);
});

test('unticking a device removes its tiles and disables its channel boxes; ticking restores them at their size', async () => {
  const card = page.locator(`[data-card="${firstSerial}"]`);
  // The user narrows the device's first tile; it keeps that size when the device is ticked again.
  const sized = page.locator(`[data-tile="${firstSerial}-${firstChannels[0]}"]`);
  await sized.scrollIntoViewIfNeeded();
  const full = (await sized.boundingBox()).width;
  const grip = await sized.locator('.react-resizable-handle').boundingBox();
  await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
  await page.mouse.down();
  await page.mouse.move(grip.x - full / 2, grip.y + grip.height / 2, { steps: 10 });
  await page.mouse.up();
  const narrow = await waitFor('the narrower tile', async () => {
    const w = (await sized.boundingBox()).width;
    return w < full * 0.7 && w;
  }, 3000);
  const boxes = card.locator('[data-channel] input[type=checkbox]');
  const ownTiles = () => tilesShown().then((t) => t.filter((k) => k.startsWith(`${firstSerial}-`)));
  // Untick one channel first: it must stay unticked through the device toggle.
  const offChannel = firstChannels[firstChannels.length - 1];
  await card.locator(`[data-channel="${offChannel}"] input[type=checkbox]`).click();
  await waitFor('the channel tile to go', async () => !(await ownTiles()).includes(`${firstSerial}-${offChannel}`));

  await page.getByLabel(deviceBoxLabel(nameOf(firstSerial), firstSerial), { exact: true }).click();
  await waitFor('the device tiles to go', async () => (await ownTiles()).length === 0);
  const states = await boxes.evaluateAll((els) => els.map((e) => [e.disabled, e.checked]));
  assert.deepEqual(states, firstChannels.map((c) => [true, c !== offChannel]));
  await page.screenshot({ path: path.join(artifacts, 'device-unticked.png') });

  await page.getByLabel(deviceBoxLabel(nameOf(firstSerial), firstSerial), { exact: true }).click();
  await waitFor('ticked channel tiles back', async () =>
    JSON.stringify(await ownTiles()) === JSON.stringify(firstChannels.filter((c) => c !== offChannel).map((c) => `${firstSerial}-${c}`).sort()));
  assert.deepEqual(await boxes.evaluateAll((els) => els.map((e) => e.disabled)), firstChannels.map(() => false));
  const kept = (await sized.boundingBox()).width;
  assert.ok(Math.abs(kept - narrow) <= 2, `the narrowed tile is ${kept} px wide again, was ${narrow} px`);

  await card.locator(`[data-channel="${offChannel}"] input[type=checkbox]`).click();
  await waitFor('all tiles back', async () => (await tilesShown()).length === tileKeys.length);
  // Back to full width for the tests that follow.
  const grip2 = await sized.locator('.react-resizable-handle').boundingBox();
  await page.mouse.move(grip2.x + grip2.width / 2, grip2.y + grip2.height / 2);
  await page.mouse.down();
  await page.mouse.move(grip2.x + full, grip2.y + grip2.height / 2, { steps: 10 });
  await page.mouse.up();
  await waitFor('full width again', async () => (await sized.boundingBox()).width >= full - 2, 3000);
});

test('the history slider chooses how much is shown: down to 60 and up again loses no point', async () => {
  const key = tileKeys[0];
  await sliderKey('End');
  assert.equal(await page.getByRole('slider').getAttribute('aria-valuenow'), '1200');
  const all = await waitFor('more than 60 points', async () => {
    const t = await trace(key);
    return t.n > 60 && t;
  }, 90000, 500);
  // Dragged with the mouse; its value stays in view while the thumb moves.
  const rail = await page.locator('.MuiSlider-root').boundingBox();
  const thumb = await page.locator('.MuiSlider-thumb').boundingBox();
  await page.mouse.move(thumb.x + thumb.width / 2, thumb.y + thumb.height / 2);
  await page.mouse.down();
  await page.mouse.move(rail.x + rail.width / 2, rail.y + rail.height / 2, { steps: 5 });
  await page.mouse.move(rail.x - 20, rail.y + rail.height / 2, { steps: 5 });
  const shown = await page.evaluate(() => {
    const el = document.querySelector('[data-history]');
    const box = el.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { text: el.textContent, inView: el.contains(hit), height: box.height };
  });
  await page.screenshot({ path: path.join(artifacts, 'slider-drag.png') });
  await page.mouse.up();
  assert.deepEqual(shown, { text: '60 samples', inView: true, height: shown.height });
  assert.ok(shown.height > 0);
  assert.equal(await page.getByRole('slider').getAttribute('aria-valuenow'), '60');
  // Shown at once, not with the next sample; the history behind it stays.
  await waitFor('60 points shown', async () => (await trace(key)).n === 60, 900, 20);
  await sliderKey('End');
  const back = await waitFor('the whole history again', async () => {
    const t = await trace(key);
    return t.n >= all.n && t;
  }, 2000, 50);
  const lost = all.x.filter((x) => !back.x.includes(x));
  assert.deepEqual(lost, [], 'points lost by moving the slider');
  // Back to the default for the tests that follow.
  await sliderKey('Home');
  for (let i = 0; i < 2; i++) await sliderKey('ArrowRight');
  assert.equal(await page.getByRole('slider').getAttribute('aria-valuenow'), '180');
});

test('a zoomed chart keeps its range while readings come in; a double click returns to live', async () => {
  const key = tileKeys[0];
  const tile = page.locator(`[data-tile="${key}"]`);
  await tile.scrollIntoViewIfNeeded();
  const area = await tile.locator('.nsewdrag').boundingBox();
  const tileBefore = await tile.boundingBox();
  await page.mouse.move(area.x + area.width * 0.3, area.y + area.height * 0.3);
  await page.mouse.down();
  await page.mouse.move(area.x + area.width * 0.6, area.y + area.height * 0.7, { steps: 8 });
  await page.mouse.up();
  const tileAfter = await tile.boundingBox();
  assert.deepEqual([tileAfter.x, tileAfter.y], [tileBefore.x, tileBefore.y]);
  const zoomed = await xRange(key);
  assert.ok(zoomed.range[1] < (await trace(key)).lastX, 'the drag zoomed');
  // Readings keep coming and are collected; the range the user chose stays.
  const seen = new Set([(await trace(key)).lastX]);
  await waitFor('three more readings drawn', async () => {
    seen.add((await trace(key)).lastX);
    const now = await xRange(key);
    assert.deepEqual(now, zoomed, 'the zoomed range held');
    return seen.size >= 4;
  }, 10000, 100);
  await page.screenshot({ path: path.join(artifacts, 'zoom-held.png') });
  // plotly takes two clicks for a double click only when it handles them within 300 ms of each
  // other; a busy machine can hold the second one back, so the double click may need repeating.
  // Live: the range spans every point drawn.
  const live = async () => {
    const now = await xRange(key);
    const t = await trace(key);
    return now.range[1] >= t.lastX && now.range[0] <= t.x.find((x) => x !== null);
  };
  for (let attempt = 0; attempt < 3 && !(await live()); attempt++) {
    await page.mouse.dblclick(area.x + area.width / 2, area.y + area.height / 2);
    await waitFor('the live range again', live, 1500).catch(() => false);
  }
  assert.ok(await live(), 'a double click returned to the live range');
  await nextSample(key);
  const following = await xRange(key);
  assert.ok(following.range[1] >= (await trace(key)).lastX, 'the range follows the new readings');
});

test('resizing a tile redraws its chart at the new size, at most once per 200 ms', async () => {
  const key = tileKeys[0];
  const tile = page.locator(`[data-tile="${key}"]`);
  const width = () => page.evaluate((k) => document.querySelector(`[data-tile="${k}"] .js-plotly-plot`)._fullLayout.width, key);
  const before = await width();
  const handle = await tile.locator('.react-resizable-handle').boundingBox();
  const t0 = Date.now();
  await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
  await page.mouse.down();
  const started = Date.now();
  await page.mouse.move(handle.x - before / 2, handle.y + handle.height / 2, { steps: 30 });
  await page.mouse.up();
  const dragMs = Date.now() - started;
  await waitFor('the chart to take the narrower tile', async () => (await width()) < before * 0.8, 3000);
  await sleep(300);
  const redraws = consoleSince(t0, 'forceRedraw').length;
  assert.ok(redraws >= 1, 'at least one forced redraw');
  assert.ok(redraws <= Math.ceil(dragMs / 200) + 1, `${redraws} redraws in a ${dragMs} ms drag`);
  // The first reading after a forced redraw is drawn with its own revision, not only with the next.
  const serial = key.split('-')[0];
  const from = rec.frames.length;
  await waitFor('the next reading', async () => rec.frames.slice(from).some((f) => f.type === 'rt-data' && String(f.serial) === serial), 3000, 10);
  const want = parseTime(rec.lastTime[key]);
  await waitFor('that reading drawn', async () => (await trace(key)).lastX >= want, 800, 20);
  // Back to full width for the tests that follow.
  const h2 = await tile.locator('.react-resizable-handle').boundingBox();
  await page.mouse.move(h2.x + h2.width / 2, h2.y + h2.height / 2);
  await page.mouse.down();
  await page.mouse.move(h2.x + before, h2.y + h2.height / 2, { steps: 10 });
  await page.mouse.up();
  await waitFor('full width again', async () => (await width()) >= before - 2, 3000);
});

test('a chart out of view waits and catches up when scrolled into view', async () => {
  const first = tileKeys[0];
  const last = tileKeys[tileKeys.length - 1];
  await page.setViewportSize({ width: 1400, height: 450 });
  try {
    await page.evaluate(() => window.scrollTo(0, 0));
    await sleep(3000);
    const shown = await trace(first);
    const hidden = await trace(last);
    assert.ok(shown.lastX - hidden.lastX > 1500, `${last} kept its last figure (${hidden.lastX} vs ${shown.lastX})`);
    // Samples came meanwhile; the kept figure still pairs each time with its own value.
    assert.equal(hidden.n, hidden.nx, `${last} kept times and values of one revision`);
    await page.locator(`[data-tile="${last}"]`).scrollIntoViewIfNeeded();
    const caught = await waitFor('the chart to catch up', async () => {
      const t = await trace(last);
      return t.lastX - hidden.lastX > 1500 && t.nx === t.n && t;
    });
    assert.ok(caught.n > 0);
  } finally {
    await page.setViewportSize({ width: 1400, height: 1300 });
    await page.evaluate(() => window.scrollTo(0, 0));
  }
});

test('"Download CSV" saves the chart\'s points as the recordings write them', async () => {
  const key = tileKeys[0];
  const [serial, ch] = key.split('-');
  const cha = devices[serial].Channels[ch];
  // An earlier test scrolled the first tile away; in view it is drawn again.
  await page.locator(`[data-tile="${key}"]`).scrollIntoViewIfNeeded();
  await nextSample(key);
  const [download, snap] = await Promise.all([
    page.waitForEvent('download'),
    page.evaluate(
      ({ k, label }) => {
        const tile = document.querySelector(`[data-tile="${k}"]`);
        const gd = tile.querySelector('.js-plotly-plot');
        const s = { x: [...gd.data[0].x], y: [...gd.data[0].y] };
        tile.querySelector(`button[aria-label="${label}"]`).click();
        return s;
      },
      { k: key, label: csvLabel(`${nameOf(serial)} [${serial}] ${cha.Name}`) },
    ),
  ]);
  assert.equal(download.suggestedFilename(), csvFileName([{ module: nameOf(serial), serial, channel: cha.Name }]));
  const text = await readFile(await download.path(), 'utf8');
  assert.ok(text.endsWith('\r\n') && !/[^\r]\n/.test(text), 'lines end in CR LF');
  const lines = text.trimEnd().split('\r\n');
  assert.equal(lines[0], `time,${nameOf(serial)} [${serial}] ${cha.Name} [${cha.Unit}]`);
  const rows = lines.slice(1).map((line) => {
    const [time, value] = line.split(',');
    assert.match(time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$/);
    assert.equal(recordingTime(parseTime(time)), time, 'times in the computer\'s zone');
    return [parseTime(time), value === 'NaN' ? NaN : Number(value)];
  });
  // The file is what the chart showed at the click (the readings that arrive meanwhile are drawn on
  // a later frame): the same times and values, in order.
  const drawn = snap.x.map((x, i) => [x, snap.y[i]]).filter(([x]) => x !== null);
  const shared = rows.filter(([time]) => drawn.some(([x]) => x === time));
  assert.ok(shared.length >= Math.min(rows.length, drawn.length) - 1, `${shared.length} of ${rows.length} rows drawn`);
  for (const [time, value] of shared) assert.ok(Object.is(value, drawn.find(([x]) => x === time)[1]), `value at ${time}`);
  const times = rows.map(([time]) => time);
  assert.deepEqual(times, [...times].sort((p, q) => p - q), 'rows in time order');
});

test('a device that leaves keeps its tiles where they are, marked, and nothing moves (mock only)', async () => {
  if (!mock) throw new Skip('needs the mock server to change the device list');
  const [first, second] = [...DEFAULT_DEVICES].sort((a, b) => a.Serial - b.Serial);
  const boxes = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('[data-tile]')].map((t) => {
        const b = t.getBoundingClientRect();
        return { key: t.dataset.tile, top: Math.round(b.top + window.scrollY), left: Math.round(b.left), width: Math.round(b.width) };
      }),
    );
  // The user narrows one of the second device's tiles.
  const key = `${second.Serial}-1`;
  const tile = page.locator(`[data-tile="${key}"]`);
  await tile.scrollIntoViewIfNeeded();
  const full = (await tile.boundingBox()).width;
  const handle = await tile.locator('.react-resizable-handle').boundingBox();
  await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
  await page.mouse.down();
  await page.mouse.move(handle.x - full / 2, handle.y + handle.height / 2, { steps: 10 });
  await page.mouse.up();
  await waitFor('the narrower tile', async () => (await tile.boundingBox()).width < full * 0.7, 3000);
  await sleep(500);
  const before = await boxes();
  mock.setDevices([second]);
  try {
    const card = page.locator(`[data-card="${first.Serial}"]`);
    await waitFor('the card marked unplugged', async () => (await card.getAttribute('data-status')) === 'unplugged', 3000);
    assert.ok((await card.innerText()).includes('Unplugged'));
    await page.locator(`[data-tile="${first.Serial}-1"]`).scrollIntoViewIfNeeded();
    await waitFor('its traces marked as gone', async () => (await page.locator(`[data-tile="${first.Serial}-1"] [data-legend] [data-status="unplugged"]`).count()) === 1, 3000);
    await sleep(300);
    assert.deepEqual(await boxes(), before, 'no tile moved');
    await page.screenshot({ path: path.join(artifacts, 'unplugged.png') });
  } finally {
    mock.setDevices(DEFAULT_DEVICES);
  }
  await waitFor('the card connected again', async () => (await page.locator(`[data-card="${first.Serial}"]`).getAttribute('data-status')) === 'connected', 3000);
  await sleep(300);
  assert.deepEqual(await boxes(), before, 'no tile moved at the return');
  // Back to full width for the tests that follow.
  const h2 = await tile.locator('.react-resizable-handle').boundingBox();
  await page.mouse.move(h2.x + h2.width / 2, h2.y + h2.height / 2);
  await page.mouse.down();
  await page.mouse.move(h2.x + full, h2.y + h2.height / 2, { steps: 10 });
  await page.mouse.up();
  await waitFor('full width again', async () => (await tile.boundingBox()).width >= full - 2, 3000);
});

test('devices that leave and come back keep their flags and history (mock only)', async () => {
  if (!mock) throw new Skip('needs the mock server to change the device list');
  const [keep, leaver] = DEFAULT_DEVICES;
  const s = String(leaver.Serial);
  const box = () => page.getByLabel(channelBoxLabel(leaver.Name, leaver.Serial, leaver.Channels[0].Name), { exact: true });
  await box().click();
  await waitFor('tile gone', async () => !(await tilesShown()).includes(`${s}-1`));
  // The tile below moves up into view and is drawn on one of the next frames.
  await page.locator(`[data-tile="${s}-2"]`).scrollIntoViewIfNeeded();
  const before = await waitFor('its chart drawn', () => trace(`${s}-2`));
  mock.setDevices([keep]);
  await waitFor('card unplugged', async () => (await page.locator(`[data-card="${s}"]`).getAttribute('data-status')) === 'unplugged');
  assert.ok((await tilesShown()).includes(`${s}-2`), 'its tiles stay');
  mock.setDevices([keep, leaver]);
  await waitFor('card connected', async () => (await page.locator(`[data-card="${s}"]`).getAttribute('data-status')) === 'connected');
  assert.equal(await box().isChecked(), false);
  assert.equal(await page.getByLabel(deviceBoxLabel(leaver.Name, s), { exact: true }).isChecked(), true);
  const back = await nextSample(`${s}-2`);
  assert.ok(back.x.includes(before.lastX), 'history from before the absence is kept');
  // The time the device was away is a gap, not a line.
  const at = back.x.indexOf(before.lastX);
  const gap = gapAfter(back, at);
  assert.ok(gap > at && gap < back.x.length - 1, `a gap after the absence: ${JSON.stringify(back.x.slice(at))}`);
  // The channel's name ticks its box too.
  await page.locator(`[data-card="${s}"] [data-channel="1"] label span[title]`).click();
  await waitFor('all tiles back', async () => (await tilesShown()).length === tileKeys.length);
});

test('a stopped program is retried every 2.5 s and the page reconnects with its history', async () => {
  const stopCmd = process.env.TERVANO_STOP_CMD;
  const startCmd = process.env.TERVANO_START_CMD;
  if (!mock && !(stopCmd && startCmd)) throw new Skip('set TERVANO_STOP_CMD and TERVANO_START_CMD');
  const key = tileKeys[0];
  const before = await trace(key);
  const t0 = Date.now();
  let lostAfter;
  let t1;
  if (mock) await mock.stop();
  else execSync(stopCmd, { stdio: 'inherit' });
  try {
    const [closed] = await waitFor('the close to be noticed', async () => {
      const seen = consoleSince(t0, 'Socket Closed Connection');
      return seen.length > 0 && seen;
    });
    // Shown plainly within a few seconds: a bar, and values marked as not current.
    await waitFor('the lost-connection bar', async () => (await page.locator('[data-banner]').count()) === 1, 4000, 50);
    lostAfter = Date.now() - t0;
    assert.ok((await page.locator('[data-banner]').innerText()).includes('Connection lost — reconnecting…'));
    assert.ok((await page.locator('[data-value][data-stale]').count()) > 0, 'values marked as not current');
    assert.equal(await page.locator('main[data-stale]').count(), 1, 'charts marked as not current');
    await page.screenshot({ path: path.join(artifacts, 'connection-lost.png') });
    // Retried every 2.5 s from the loss on: the first two attempts after it, 2.5 s apart (the
    // times are when this recorder heard of them, so a loaded machine blurs them a little).
    const attempts = await waitFor('two attempts after the loss', async () => {
      const seen = consoleSince(closed.t, 'create WebSocket');
      return seen.length >= 2 && seen;
    }, 9000, 50);
    const spacing = attempts[1].t - attempts[0].t;
    assert.ok(spacing > 1800 && spacing < 3500, `attempts ${spacing} ms apart`);
    const frozen = await trace(key);
    assert.equal(frozen.lastX, (await trace(key)).lastX);
  } finally {
    // Started again whatever happened above, so the tests after this one find the program.
    t1 = Date.now();
    if (mock) await mock.start();
    else execSync(startCmd, { stdio: 'inherit' });
  }
  await waitFor('reconnect', async () => consoleSince(t1, 'Socket Connected').length > 0, 8000);
  await waitFor('the bar to go', async () => (await page.locator('[data-banner]').count()) === 0, 2000, 50);
  assert.equal(await page.locator('[data-value][data-stale]').count(), 0);
  const after = await nextSample(key, 8000);
  assert.ok(after.x.includes(before.lastX), 'samples from before the stop are still plotted');
  assert.ok(after.n >= before.n);
  // Nothing was measured while the program was down: a gap, not a line.
  const at = after.x.indexOf(before.lastX);
  const gap = gapAfter(after, at);
  assert.ok(gap > at && gap < after.x.length - 1, `a gap where the program was down: ${JSON.stringify(after.x.slice(at))}`);
  console.log(`lost connection shown ${lostAfter} ms after the stop`);
  await page.screenshot({ path: path.join(artifacts, 'reconnected.png') });
  await page.locator(`[data-card="${firstSerial}"]`).waitFor();
});

test('a site whose name resolves to this computer reads neither the page nor the devices (program only)', async () => {
  if (!external) throw new Skip('the mock server answers any host');
  const port = new URL(base).port;
  const other = await browser.context.newPage();
  try {
    const res = await other.goto(`http://rebound.example:${port}/`);
    assert.equal(res.status(), 421);
    // Its scripts get no websocket and no device list, under its own name or under localhost.
    const seen = await other.evaluate(async (p) => {
      const socket = (url) =>
        new Promise((resolve) => {
          const ws = new WebSocket(url);
          ws.onopen = () => resolve('open');
          ws.onerror = () => resolve('error');
        });
      const list = (url) => fetch(url).then((r) => r.status, () => 'blocked');
      return {
        ownWs: await socket(`ws://rebound.example:${p}/ws`),
        localWs: await socket(`ws://localhost:${p}/ws`),
        ownList: await list(`http://rebound.example:${p}/devices`),
        localList: await list(`http://localhost:${p}/devices`),
      };
    }, port);
    assert.deepEqual(seen, { ownWs: 'error', localWs: 'error', ownList: 421, localList: 'blocked' });
    // A page on a loopback origin other than the page's own may read the list.
    await other.goto(`http://127.0.0.1:${port}/robots.txt`);
    const listed = await other.evaluate((p) => fetch(`http://localhost:${p}/devices`).then((r) => r.json()), port);
    assert.deepEqual(Object.keys(listed).sort(), [...serials].sort());
  } finally {
    await other.close();
  }
});

test('"/index.html" shows only the footer', async () => {
  await page.goto(`${base}/index.html`);
  await page.locator('footer').waitFor();
  await sleep(500);
  assert.equal(await page.getByText('Dataloggers and measuring instruments').count(), 0);
  assert.equal(await page.getByText('History', { exact: true }).count(), 0);
  assert.equal(await page.locator('[data-tile]').count(), 0);
  await page.screenshot({ path: path.join(artifacts, 'index-html.png') });
});

test('no page errors were logged', async () => {
  const errors = rec.console.filter((c) => c.text.startsWith('pageerror'));
  assert.deepEqual(errors, []);
});

const ok = await runTests(tests);
await browser.close();
if (mock) await mock.stop();
console.log(`screenshots in ${artifacts}`);
process.exit(ok ? 0 : 1);

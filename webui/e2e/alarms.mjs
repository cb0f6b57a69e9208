// The alarms on the page, in real Chromium: the limit drawn as a line on every chart of the channel
// (on the right axis where the channel is the chart's second unit), the channel's row and card
// marked while the alarm is active, the active alarms listed above the charts with module, channel,
// rule and the time they fired, the active time shaded, and all of it after a reload (the greeting
// ends with the alarms), "module gone" while the module is away.
//
// Against the mock server, which sends the "alarms" messages the test sets; or against the real
// program (TERVANO_URL) started with e2e/alarm-scenario.txt and --alarm 'Temperature>30,hysteresis=0.5',
// whose alarm fires and clears by itself: the test then waits for each change as the program
// sends it.
import assert from 'node:assert/strict';
import path from 'node:path';
import { alarmLabel, addLabel } from '../src/labels.js';
import { dateTimeText, parseTime } from '../src/time.js';
import { startMockServer } from './mock-server.mjs';
import { artifactDir, launchBrowser, openPage, runTests, waitFor } from './harness.mjs';

const RULE = 'Temperature>30,hysteresis=0.5';
// The module of e2e/alarm-scenario.txt, for the mock.
const THERMO = {
  Serial: 4711,
  Name: 'SIM Thermo-Hygro',
  SwVers: 'v1.0 (mock)',
  Address: '0001:0001:00',
  Channels: [
    { Name: 'Temperature', Unit: '°C', Fmt: '%0.2f', wave: (t) => ((t % 30) < 15 ? 29 : 31) },
    { Name: 'Humidity', Unit: '%', Fmt: '%0.1f', wave: (t) => 45 + 5 * Math.sin(t / 10) },
  ],
};
const entry = (state) => ({
  rule: RULE,
  serial: 4711,
  channel: 1,
  op: '>',
  limit: 30,
  clear: 29.5,
  active: state !== 'cleared',
  ...(state !== 'cleared' ? { since: new Date(state.since).toISOString() } : {}),
  gone: state.gone === true,
});

const external = process.env.TERVANO_URL;
const mock = external ? null : await startMockServer({ devices: [THERMO], alarms: [entry('cleared')] });
const base = (external || mock.url).replace(/\/$/, '');
const artifacts = await artifactDir();
const browser = await launchBrowser({ viewport: { width: 1400, height: 1000 } });
const { page, rec } = await openPage(browser.context);

// Every "alarms" message the page received, with its arrival.
const heard = [];
page.on('websocket', (ws) =>
  ws.on('framereceived', ({ payload }) => {
    const text = String(payload);
    if (!text.includes('"alarms"')) return;
    const msg = JSON.parse(text);
    if (msg.type === 'alarms') heard.push({ t: Date.now(), data: msg.data });
  }),
);

// The next state of the alarm: with the mock, the test sets it; with the program, it waits for the
// program to send it (fired: active and present; cleared; gone: active, module away).
// Returns the entry the page got.
// A module goes with its alarm active, as the program tells it: the time it fired stays.
const matches = { fired: (e) => e.active && !e.gone, cleared: (e) => !e.active, gone: (e) => e.active && e.gone };
let firedAt = null;
async function next(state) {
  const from = heard.length;
  if (mock) {
    if (state === 'gone') mock.setDevices([]);
    if (state === 'fired') {
      if (!(await devices())[4711]) mock.setDevices([THERMO]);
      firedAt = Date.now() - 500;
    }
    mock.setAlarms([entry(state === 'cleared' ? 'cleared' : { since: firedAt, gone: state === 'gone' })]);
  }
  const got = await waitFor(`the alarm ${state}`, () => {
    for (let i = from; i < heard.length; i++) {
      const e = heard[i].data.find((x) => x.serial === 4711 && x.channel === 1 && x.rule === RULE);
      if (e && matches[state](e)) return { ...e, heardAt: heard[i].t };
    }
    return null;
  }, 90000, 50);
  return got;
}
const devices = async () => (await fetch(`${base}/devices`)).json();

const tileSel = (id) => `[data-tile="${id}"]`;
const row = () => page.locator('[data-card="4711"] [data-channel="1"]');

// The alarm shapes of a chart as plotly laid them out and as they are on screen: per shape its
// kind, axis and place in data units, and the pixel place plotly's axes give for it beside the
// numbers of the path drawn on screen.
const shapesOf = (id) =>
  page.evaluate((sel) => {
    const gd = document.querySelector(`${sel} .js-plotly-plot`);
    if (!gd || !gd._fullLayout) return null;
    const fl = gd._fullLayout;
    const drawn = {};
    for (const p of gd.querySelectorAll('.shapelayer path[data-index]')) drawn[p.getAttribute('data-index')] = p.getAttribute('d');
    const xa = fl.xaxis;
    return {
      x: [xa._offset, xa._offset + xa._length],
      range: xa.range.slice(),
      shapes: (fl.shapes || []).map((s, i) => {
        const ya = s.yref === 'paper' ? null : fl[s.yref === 'y2' ? 'yaxis2' : 'yaxis'];
        return {
          type: s.type,
          yref: s.yref,
          value: s.y0,
          x0: s.x0,
          x1: s.x1,
          colour: s.line.color,
          // The line's height, and the axis' extent in pixels: the limit is inside it.
          py: ya ? ya._offset + ya.l2p(s.y0) : null,
          pyAxis: ya ? [ya._offset, ya._offset + ya._length] : null,
          px0: s.xref === 'x' ? xa._offset + xa.l2p(s.x0) : null,
          px1: s.xref === 'x' ? xa._offset + xa.l2p(s.x1) : null,
          path: drawn[i] ? drawn[i].match(/-?\d+(?:\.\d+)?/g).map(Number) : null,
        };
      }),
    };
  }, tileSel(id));

// The limit line of `axis` at `value`, drawn on screen at its height, inside the axis.
async function limitLine(id, axis, value) {
  const s = await shapesOf(id);
  const line = s && s.shapes.find((x) => x.type === 'line' && x.yref === axis && x.value === value);
  if (!line || !line.path) return null;
  const ys = line.path.filter((_, i) => i % 2 === 1);
  const onScreen = ys.every((y) => Math.abs(y - line.py) < 1.5) && line.py > line.pyAxis[0] - 1 && line.py < line.pyAxis[1] + 1;
  return onScreen && line;
}
// The shaded times of a chart, with their pixel places.
const shades = async (id) => ((await shapesOf(id))?.shapes || []).filter((x) => x.type === 'rect' && x.path);

// What the page says of the alarm: the row's mark, the card's frame and the list's entry.
const marks = () =>
  page.evaluate(() => ({
    row: document.querySelector('[data-card="4711"] [data-channel="1"]')?.dataset.alarm || '',
    mark: document.querySelector('[data-card="4711"] [data-channel="1"] [data-alarm-mark]')?.textContent || '',
    card: document.querySelector('[data-card="4711"]')?.hasAttribute('data-alarm') || false,
    list: [...document.querySelectorAll('[data-alarm-item]')].map((li) => li.textContent),
  }));
const label = (e) => alarmLabel('SIM Thermo-Hygro', 4711, 'Temperature', RULE, dateTimeText(parseTime(e.since)), e.gone);

// The page shows the alarm active: row, card, list (by its accessible name), the limit in red and
// the time since it fired shaded up to the chart's right edge, on both charts.
async function showsActive(e, charts) {
  const want = e.gone ? 'gone' : 'active';
  await waitFor(`the row marked ${want}`, async () => (await marks()).row === want, 10000);
  const m = await marks();
  assert.equal(m.mark, e.gone ? 'Alarm · module gone' : 'Alarm');
  assert.ok(m.card, 'the card is framed');
  await page.getByRole('listitem', { name: label(e), exact: true }).waitFor({ timeout: 5000 });
  assert.equal(m.list.length, 1, `one alarm listed: ${m.list}`);
  assert.ok(m.list[0].includes(`since ${dateTimeText(parseTime(e.since))}`) && m.list[0].includes(RULE), m.list[0]);
  assert.equal(m.list[0].includes('module gone'), Boolean(e.gone));
  await page.getByRole('status', { name: new RegExp(`^Alarm on Temperature of SIM Thermo-Hygro \\[4711\\]${e.gone ? ', module gone' : ''}: `) }).waitFor({ timeout: 5000 });
  const since = parseTime(e.since);
  for (const [id, axis] of charts) {
    const line = await waitFor(`the limit in red on ${id}`, async () => {
      const l = await limitLine(id, axis, 30);
      return l && l.colour === '#d32f2f' && l;
    }, 5000);
    assert.ok(line);
    const shade = await waitFor(`the active time shaded on ${id}`, async () => {
      const s = await shapesOf(id);
      const r = (await shades(id)).find((x) => Math.abs(x.x0 - Math.max(since, s.range[0])) < 2);
      return r && Math.abs(r.x1 - s.range[1]) < 2 && r;
    }, 5000);
    // The shading starts where the alarm fired, on screen too.
    assert.ok(Math.abs(shade.path[0] - shade.px0) < 1.5, `shade drawn from ${shade.path[0]}, its time at ${shade.px0}`);
  }
}

const passed = await runTests([
  {
    name: 'the limit is a line on the channel\'s chart before any alarm, in the trace\'s colour',
    fn: async () => {
      await page.goto(`${base}/live`);
      await page.evaluate(() => localStorage.clear());
      await page.reload();
      const line = await waitFor('the limit line', () => limitLine('4711-1', 'y', 30), 15000);
      assert.equal(line.colour, '#FF7A00');
      assert.equal((await marks()).list.length, 0);
    },
  },
  {
    name: 'on a chart where the channel is the second unit, its limit is on the right axis',
    fn: async () => {
      const title = await page.locator(`${tileSel('4711-2')} [data-chart-title]`).getAttribute('title');
      await page.getByRole('button', { name: addLabel(title), exact: true }).click();
      await page.locator('[data-add="4711-1"]').click();
      await waitFor('the limit on the right axis', () => limitLine('4711-2', 'y2', 30), 5000);
      // The humidity has no rule: no line on its axis.
      assert.equal((await shapesOf('4711-2')).shapes.filter((s) => s.type === 'line' && s.yref === 'y').length, 0);
    },
  },
  {
    name: 'fired: row and card marked, listed with module, channel, rule and since, the active time shaded on every chart of the channel',
    fn: async () => {
      const e = await next('fired');
      await showsActive(e, [['4711-1', 'y'], ['4711-2', 'y2']]);
      await page.screenshot({ path: path.join(artifacts, 'alarm-active.png') });
    },
  },
  {
    name: 'cleared: the marks go, the limit is back in the trace\'s colour, the shading stays for the time it was active',
    fn: async () => {
      const fired = heard.flatMap((h) => h.data).filter((e) => e.active && !e.gone).pop();
      const e = await next('cleared');
      await waitFor('the row unmarked', async () => (await marks()).row === '', 10000);
      const m = await marks();
      assert.deepEqual([m.card, m.list], [false, []]);
      assert.equal(await page.locator('[data-alarm-list]').count(), 0);
      for (const [id, axis] of [['4711-1', 'y'], ['4711-2', 'y2']]) {
        const line = await waitFor(`the limit back in the trace colour on ${id}`, async () => {
          const l = await limitLine(id, axis, 30);
          return l && l.colour !== '#d32f2f' && l;
        }, 5000);
        assert.ok(line);
        const since = parseTime(fired.since);
        const shade = await waitFor(`a closed shade on ${id}`, async () => (await shades(id)).find((x) => Math.abs(x.x0 - since) < 2), 5000);
        // Closed when the page heard the clear, well before the chart's right edge moves on.
        assert.ok(Math.abs(shade.x1 - e.heardAt) < 1000, `closed at ${shade.x1}, heard at ${e.heardAt}`);
        assert.ok(Math.abs(shade.path[0] - shade.px0) < 1.5 && shade.path.some((v) => Math.abs(v - shade.px1) < 1.5));
      }
      await page.screenshot({ path: path.join(artifacts, 'alarm-cleared.png') });
    },
  },
  {
    name: 'a page reloaded while the alarm is active shows it at once, from the greeting',
    fn: async () => {
      await next('fired');
      const from = heard.length;
      await page.reload();
      // The greeting's alarms: what the page must show now.
      await waitFor('the greeting', () => heard.length > from, 10000);
      const e = heard[heard.length - 1].data.find((x) => x.serial === 4711 && x.channel === 1 && x.rule === RULE);
      assert.ok(e.active, 'still active after the reload');
      await showsActive(e, e.gone ? [['4711-1', 'y']] : [['4711-1', 'y'], ['4711-2', 'y2']]);
    },
  },
  {
    name: 'unplugged while active: "module gone" on the row and in the list, the limit and the shading stay',
    fn: async () => {
      const e = await next('gone');
      await waitFor('the card unplugged', async () => (await page.locator('[data-card="4711"]').getAttribute('data-status')) === 'unplugged', 10000);
      await showsActive(e, [['4711-1', 'y']]);
      await page.screenshot({ path: path.join(artifacts, 'alarm-gone.png') });
    },
  },
  {
    name: 'no page errors',
    fn: async () => {
      const errors = rec.console.filter((c) => /^pageerror|Uncaught|Warning: /.test(c.text));
      assert.deepEqual(errors.map((x) => x.text), []);
    },
  },
]);

await browser.close();
if (mock) await mock.stop();
console.log(`screenshots in ${artifacts}`);
process.exit(passed ? 0 : 1);

// A generated recording for the browser tests, and the history routes answered from it the way the
// program answers them from its recordings: readings when few enough, otherwise buckets with their
// minimum, maximum, mean and count; gaps as one null point; 400 with a reason for bad parameters.
//
// A module's readings lie on a grid (segments of equal spacing), minus its gaps (unplugged); a few
// one-reading spikes far off the rest are planted, and some channels now and then read no number.

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// now: the end of the recording. Three modules: two that the mock also plays live (4711, 90210)
// and one recorded around the night the clocks went back in 2025 in Europe, not connected now.
export function defaultRecording(now = Date.now()) {
  const end = Math.floor(now / SECOND) * SECOND - SECOND;
  const recent = (first, spacing) => [
    { from: first, to: end - 3 * HOUR, spacing: 10 * SECOND },
    { from: end - 3 * HOUR, to: end, spacing: SECOND },
  ];
  return [
    {
      serial: 4711,
      name: 'Thermo TH2',
      segments: recent(end - 30 * DAY),
      gaps: [
        [end - 10 * DAY, end - 10 * DAY + 12 * HOUR],
        [end - 2 * HOUR, end - 2 * HOUR + 10 * MINUTE],
      ],
      channels: [
        { nb: 1, name: 'Temperature', unit: '°C', fmt: '%0.2f', wave: (t) => 21 + 2 * Math.sin(t / 7000) + 3 * Math.sin(t / DAY * 2 * Math.PI) },
        { nb: 2, name: 'Humidity', unit: '%', fmt: '%0.1f', wave: (t) => 45 + 5 * Math.cos(t / 11000) },
        { nb: 3, name: 'Offset', unit: 'V', fmt: '%0.3f', wave: () => 0 },
      ],
      spikes: [
        { nb: 1, t: end - 20 * DAY + 37 * MINUTE, value: 95 },
        { nb: 1, t: end - 5 * DAY + 3 * HOUR, value: -40 },
        { nb: 1, t: end - 90 * MINUTE, value: 80 },
      ],
    },
    {
      serial: 90210,
      name: 'Baro BP1',
      segments: recent(end - 30 * DAY),
      gaps: [[end - 3 * DAY, end - 3 * DAY + 6 * HOUR]],
      channels: [
        { nb: 1, name: 'Pressure', unit: 'hPa', fmt: '%g', wave: (t) => 1013 + 5 * Math.sin(t / (3 * DAY)) },
        { nb: 2, name: 'Flow', unit: 'l/min', fmt: '%0.1e', wave: (t) => 1500 + 100 * Math.sin(t / 5000) },
        // Every seventh reading is no number.
        { nb: 3, name: 'Probe', unit: '°C', fmt: '%0.1f', wave: (t) => (Math.floor(t / SECOND) % 7 === 0 ? NaN : 211 + Math.sin(t / 60000)) },
      ],
      spikes: [{ nb: 1, t: end - 12 * DAY + 5 * HOUR, value: 1100 }],
    },
    {
      serial: 31000,
      name: 'Archive logger',
      segments: [{ from: Date.UTC(2025, 9, 23, 0, 0, 0), to: Date.UTC(2025, 9, 28, 0, 0, 0), spacing: 30 * SECOND }],
      gaps: [],
      channels: [
        { nb: 1, name: 'Outside', unit: '°C', fmt: '%0.1f', wave: (t) => 8 + 4 * Math.sin((t / DAY) * 2 * Math.PI) },
        { nb: 2, name: 'Wind', unit: 'm/s', fmt: '%0.1f', wave: (t) => 3 + Math.abs(Math.sin(t / HOUR)) },
      ],
      spikes: [{ nb: 1, t: Date.UTC(2025, 9, 26, 1, 30, 0), value: 30 }],
    },
  ];
}

// The recording for the real program started with --simulate=2: its two simulated modules
// (990001 with 2 channels, 990002 with 4) recorded for 30 days before now under their own names,
// so that the program goes on writing today's files, and the module recorded in 2025 apart.
export function programRecording(now = Date.now()) {
  const [thermo, baro, archive] = defaultRecording(now);
  const wave = (k) => (t) => 10 * k + 3 * Math.sin(t / (7000 * k)) + 2 * Math.sin((t / DAY) * 2 * Math.PI);
  const channels = (list) => list.map(([name, unit, fmt], i) => ({ nb: i + 1, name, unit, fmt, wave: wave(i + 1) }));
  return [
    {
      ...thermo,
      serial: 990001,
      name: 'SIM Thermo-Hygro',
      channels: channels([
        ['Temperature', '°C', '%0.2f'],
        ['Humidity', '%', '%0.1f'],
      ]),
    },
    {
      ...baro,
      serial: 990002,
      name: 'SIM Quad Logger',
      channels: channels([
        ['Voltage', 'V', '%0.3f'],
        ['Current', 'A', '%0.1e'],
        ['Power', 'W', '%g'],
        ['Board temperature', '°C', '%0.1f'],
      ]),
      spikes: [{ nb: 1, t: baro.spikes[0].t, value: 99 }],
    },
    archive,
  ];
}

const inGap = (m, t) => m.gaps.some(([a, b]) => t >= a && t < b);

// Every reading of a module's channel in [from, to): calls visit(t, value) in time order, value
// NaN for a reading without a valid value.
function eachReading(m, nb, from, to, visit) {
  const ch = m.channels.find((c) => c.nb === nb);
  if (!ch) return;
  const spikes = new Map(m.spikes.filter((s) => s.nb === nb).map((s) => [s.t, s.value]));
  for (const seg of m.segments) {
    const a = Math.max(from, seg.from);
    const b = Math.min(to, seg.to);
    if (a >= b) continue;
    let t = seg.from + Math.ceil((a - seg.from) / seg.spacing) * seg.spacing;
    for (; t < b; t += seg.spacing) {
      if (inGap(m, t)) continue;
      const spike = spikes.get(t);
      visit(t, spike !== undefined ? spike : ch.wave(t));
    }
  }
}

// Snaps planted spikes onto the grid of their segment, so that each is one reading.
export function plant(modules) {
  for (const m of modules) {
    for (const s of m.spikes) {
      const seg = m.segments.find((g) => s.t >= g.from && s.t < g.to);
      if (seg) s.t = seg.from + Math.round((s.t - seg.from) / seg.spacing) * seg.spacing;
    }
  }
  return modules;
}

const spacingAt = (m, t) => (m.segments.find((g) => t >= g.from && t < g.to) || m.segments[m.segments.length - 1]).spacing;

export function modulesAnswer(modules) {
  return {
    modules: [...modules]
      .sort((a, b) => a.serial - b.serial)
      .map((m) => {
        const first = Math.min(...m.segments.map((g) => g.from));
        const lastSeg = m.segments[m.segments.length - 1];
        const last = lastSeg.from + Math.floor((lastSeg.to - 1 - lastSeg.from) / lastSeg.spacing) * lastSeg.spacing;
        return {
          serial: m.serial,
          name: m.name,
          channels: m.channels.map((c) => ({ nb: c.nb, name: c.name, unit: c.unit, fmt: c.fmt })),
          first,
          last,
        };
      }),
  };
}

const finite = (v) => (Number.isFinite(v) ? v : null);

// The answer of GET /history for the query's parameters (strings): { status, body }.
export function historyAnswer(modules, params) {
  const bad = (reason) => ({ status: 400, body: reason });
  const need = ['serial', 'channel', 'from', 'to', 'buckets'];
  for (const p of need) if (!params.has(p)) return bad(`missing parameter ${p}`);
  const num = (p) => (/^-?\d+$/.test(params.get(p)) ? Number(params.get(p)) : NaN);
  const [serial, channel, from, to, buckets] = need.map(num);
  if (!(serial >= 0 && serial <= 2 ** 32 - 1)) return bad('serial must be a number from 0 to 4294967295');
  if (!(channel >= 1 && channel <= 255)) return bad('channel must be a number from 1 to 255');
  if (Number.isNaN(from) || Number.isNaN(to)) return bad('from and to must be times in milliseconds');
  if (!(from < to)) return bad('from must be before to');
  if (!(buckets >= 1 && buckets <= 20000)) return bad('buckets must be a number from 1 to 20000');
  const head = { serial, channel, from, to };
  const m = modules.find((x) => x.serial === serial);
  if (!m || !m.channels.some((c) => c.nb === channel)) return { status: 200, body: { ...head, kind: 'readings', points: [] } };
  let count = 0;
  eachReading(m, channel, from, to, () => {
    count += 1;
  });
  if (count <= buckets) {
    const points = [];
    let prev = null;
    eachReading(m, channel, from, to, (t, v) => {
      // A gap: longer without a reading than the module's spacing allows.
      if (prev !== null && t - prev > 3 * spacingAt(m, prev)) points.push([prev + spacingAt(m, prev), null]);
      points.push([t, finite(v)]);
      prev = t;
    });
    return { status: 200, body: { ...head, kind: 'readings', points } };
  }
  const width = (to - from) / buckets;
  const acc = Array.from({ length: buckets }, () => ({ min: Infinity, max: -Infinity, sum: 0, n: 0 }));
  eachReading(m, channel, from, to, (t, v) => {
    if (!Number.isFinite(v)) return;
    const b = acc[Math.min(buckets - 1, Math.floor((t - from) / width))];
    if (v < b.min) b.min = v;
    if (v > b.max) b.max = v;
    b.sum += v;
    b.n += 1;
  });
  const points = acc.map((b, i) => {
    const t = Math.round(from + i * width);
    return b.n ? [t, b.min, b.max, b.sum / b.n, b.n] : [t, null, null, null, 0];
  });
  return { status: 200, body: { ...head, kind: 'buckets', width, points } };
}

// Every reading of a module, all channels at once: visit(t, values).
export function eachRow(m, visit) {
  const spikes = new Map(m.spikes.map((s) => [`${s.nb}@${s.t}`, s.value]));
  for (const seg of m.segments) {
    for (let t = seg.from; t < seg.to; t += seg.spacing) {
      if (inGap(m, t)) continue;
      visit(t, m.channels.map((c) => spikes.get(`${c.nb}@${t}`) ?? c.wave(t)));
    }
  }
}

// Every planted spike: { serial, channel, t, value }.
export const spikesOf = (modules) => modules.flatMap((m) => m.spikes.map((s) => ({ serial: m.serial, channel: s.nb, t: s.t, value: s.value })));

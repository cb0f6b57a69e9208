// The arrangement of the charts: which channels each chart shows, in which order, where each tile
// sits and how large it is at each grid width, which devices and channels the user switched off,
// and the names of the modules on charts (a chart of a module that is gone still needs them). It
// is the one part of the page kept across reloads, in the browser's own storage (see storage.js).
//
// Every function returns a new arrangement and leaves its argument alone.
//
// A channel is either on at least one chart or switched off: a channel seen for the first time
// gets a chart of its own, and taking a channel off its last chart switches it off, so that it
// does not come back by itself.

export const BREAKPOINTS = ['lg', 'md', 'sm'];

export const emptyArrangement = () => ({ charts: [], layouts: { lg: {}, md: {}, sm: {} }, off: {}, known: {} });

// Serial and channel are joined with a hyphen so that, say, 4711/11 and 47111/1 stay distinct.
export const keyOf = (serial, channel) => `${serial}-${channel}`;
export function splitKey(key) {
  const at = key.lastIndexOf('-');
  return [key.slice(0, at), key.slice(at + 1)];
}
const rank = (key) => splitKey(key).map(Number);
const before = (a, b) => {
  const [sa, ca] = rank(a);
  const [sb, cb] = rank(b);
  return sa < sb || (sa === sb && ca < cb);
};

export const onAnyChart = (arr, key) => arr.charts.some((c) => c.traces.includes(key));

// A new chart for `key` goes before the first chart that starts with a later channel (by serial,
// then channel number): by default the charts follow the device list.
function withChart(arr, key) {
  const ids = new Set(arr.charts.map((c) => c.id));
  let id = key;
  for (let n = 2; ids.has(id); n++) id = `${key}#${n}`;
  const at = arr.charts.findIndex((c) => c.traces.length > 0 && before(key, c.traces[0]));
  const charts = [...arr.charts];
  charts.splice(at < 0 ? charts.length : at, 0, { id, traces: [key] });
  return { ...arr, charts };
}

// keys: every channel of the devices listed now. Those never seen before get a chart each.
export function withChannels(arr, keys) {
  let next = arr;
  for (const key of keys) if (!next.off[key] && !onAnyChart(next, key)) next = withChart(next, key);
  return next;
}

const dropLayouts = (layouts, id) => Object.fromEntries(BREAKPOINTS.map((bp) => [bp, Object.fromEntries(Object.entries(layouts[bp] || {}).filter(([i]) => i !== id))]));

function withoutCharts(arr, charts) {
  const gone = arr.charts.filter((c) => !charts.includes(c));
  let layouts = arr.layouts;
  for (const c of gone) layouts = dropLayouts(layouts, c.id);
  const next = { ...arr, charts, layouts };
  // Channels left on no chart are switched off.
  const off = { ...arr.off };
  for (const c of gone) for (const key of c.traces) if (!onAnyChart(next, key)) off[key] = true;
  return { ...next, off };
}

export function addTrace(arr, id, key) {
  const off = { ...arr.off };
  delete off[key];
  const charts = arr.charts.map((c) => (c.id === id && !c.traces.includes(key) ? { ...c, traces: [...c.traces, key] } : c));
  return { ...arr, charts, off };
}

export function removeTrace(arr, id, key) {
  const charts = arr.charts.map((c) => (c.id === id ? { ...c, traces: c.traces.filter((k) => k !== key) } : c));
  const off = { ...arr.off };
  const next = { ...arr, charts: charts.filter((c) => c.traces.length > 0), off };
  if (!onAnyChart(next, key)) off[key] = true;
  const emptied = charts.find((c) => c.id === id && c.traces.length === 0);
  return emptied ? { ...next, layouts: dropLayouts(arr.layouts, id) } : next;
}

export const removeChart = (arr, id) => withoutCharts(arr, arr.charts.filter((c) => c.id !== id));

// Ticking a channel that is on no chart gives it one.
export function setChannel(arr, key, on) {
  const off = { ...arr.off };
  if (on) delete off[key];
  else off[key] = true;
  const next = { ...arr, off };
  return on && !onAnyChart(next, key) ? withChart(next, key) : next;
}

export function setDevice(arr, serial, on) {
  const off = { ...arr.off };
  if (on) delete off[serial];
  else off[serial] = true;
  return { ...arr, off };
}

// The user removes a module that is gone: its traces leave every chart, and what is known of it.
export function forget(arr, serial) {
  const mine = (key) => splitKey(key)[0] === String(serial);
  const charts = arr.charts.map((c) => ({ ...c, traces: c.traces.filter((k) => !mine(k)) }));
  let layouts = arr.layouts;
  for (const c of charts) if (c.traces.length === 0) layouts = dropLayouts(layouts, c.id);
  const off = Object.fromEntries(Object.entries(arr.off).filter(([k]) => k !== String(serial) && !mine(k)));
  const known = { ...arr.known };
  delete known[serial];
  return { ...arr, charts: charts.filter((c) => c.traces.length > 0), layouts, off, known };
}

// items: the grid's layout at breakpoint bp ({ i, x, y, w, h } per tile shown). Tiles not shown
// keep their last place.
export function setLayout(arr, bp, items) {
  const had = arr.layouts[bp] || {};
  let changed = false;
  const mine = { ...had };
  for (const { i, x, y, w, h } of items) {
    const p = had[i];
    if (!arr.charts.some((c) => c.id === i)) continue;
    if (!p || p.x !== x || p.y !== y || p.w !== w || p.h !== h) {
      mine[i] = { x, y, w, h };
      changed = true;
    }
  }
  return changed ? { ...arr, layouts: { ...arr.layouts, [bp]: mine } } : arr;
}

// devices: the device map of a device list. The names, units and formats of the devices on charts
// are kept, for the charts and cards of a module that is gone, also after a reload.
export function remember(arr, devices) {
  let known = arr.known;
  for (const serial of Object.keys(devices)) {
    const d = devices[serial];
    if (!d || typeof d !== 'object') continue;
    if (!arr.charts.some((c) => c.traces.some((k) => splitKey(k)[0] === serial))) continue;
    const Channels = {};
    for (const [ch, c] of Object.entries(d.Channels || {})) Channels[ch] = { Name: String(c?.Name ?? ''), Unit: String(c?.Unit ?? ''), Fmt: String(c?.Fmt ?? '') };
    const info = { Name: String(d.Name ?? ''), Channels };
    if (JSON.stringify(known[serial]) === JSON.stringify(info)) continue;
    if (known === arr.known) known = { ...known };
    known[serial] = info;
  }
  return known === arr.known ? arr : { ...arr, known };
}

export const traceOn = (arr, key) => !arr.off[key] && !arr.off[splitKey(key)[0]];
export const visibleTraces = (arr, chart) => chart.traces.filter((k) => traceOn(arr, k));

// Where each shown tile goes at a breakpoint with `cols` columns, in the order of the charts. A
// tile laid out now stays where it is. A tile that comes (back) into the grid goes right below the
// tile before it in the order, or to the top when it is the first, and the tiles after it move
// down by its height: a device ticked again gets its tiles back together and in their place in the
// order. A tile that was laid out before keeps the size the user gave it.
//
// ids: the tiles to show, in order; places: id -> last place at this breakpoint; laidOut: the ids
// the grid holds now.
export function tilePlaces(ids, places, laidOut, cols) {
  const out = {};
  let below = 0;
  let shift = 0;
  for (const id of ids) {
    const known = places[id];
    let place;
    if (known && laidOut.has(id)) {
      place = shift ? { ...known, y: known.y + shift } : known;
    } else {
      place = { ...(known || { x: 0, w: cols, h: 1 }), y: below };
      place.w = Math.min(place.w, cols);
      if (place.x + place.w > cols) place.x = 0;
      shift += place.h;
    }
    out[id] = place;
    below = place.y + place.h;
  }
  return out;
}

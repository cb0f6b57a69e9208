// What the view asks of the store about modules and channels, wherever the answer comes from: the
// device list, a module gone since the page opened, the names kept with the arrangement, or the
// recordings.
import { splitKey, traceOn } from '../arrangement';

// "connected", "unplugged" (left while the page was open), "absent" (known from the arrangement or
// the recordings only).
export function moduleOf(state, serial) {
  const listed = state.dev_list[serial];
  if (listed) return { info: listed, status: 'connected' };
  const gone = state.gone[serial];
  if (gone) return { info: gone, status: 'unplugged' };
  const known = state.arrangement.known[serial] || state.history.modules[serial];
  if (known) return { info: known, status: 'absent' };
  return null;
}

const NO_CHANNEL = { Name: '', Unit: '', Fmt: '' };

// key: "serial-channel" -> { serial, channel, module, name, unit, fmt, status, recorded }.
export function traceInfo(state, key) {
  const [serial, channel] = splitKey(key);
  const m = moduleOf(state, serial);
  const cha = m?.info?.Channels?.[channel] || state.history.modules[serial]?.Channels?.[channel] || NO_CHANNEL;
  return {
    key,
    serial,
    channel,
    module: String(m?.info?.Name ?? ''),
    name: String(cha.Name || `Channel ${channel}`),
    unit: String(cha.Unit ?? ''),
    fmt: String(cha.Fmt ?? ''),
    status: m ? m.status : 'absent',
    recorded: Boolean(state.history.modules[serial]),
  };
}

export const deviceOn = (state, serial) => !state.arrangement.off[serial];
export const channelOn = (state, serial, channel) => !state.arrangement.off[`${serial}-${channel}`];
// Asked by every channel row on every change of the store: one set per arrangement.
const chartedKeys = new WeakMap();
export function onChart(state, key) {
  let keys = chartedKeys.get(state.arrangement);
  if (!keys) {
    keys = new Set(state.arrangement.charts.flatMap((c) => c.traces));
    chartedKeys.set(state.arrangement, keys);
  }
  return keys.has(key);
}
export const shownTraces = (state, chart) => chart.traces.filter((k) => traceOn(state.arrangement, k));

// Modules for the drawer: the connected and the unplugged ones first, by serial; then, apart, the
// ones known from the arrangement or the recordings that are not connected.
export function drawerModules(state) {
  const main = [...new Set([...Object.keys(state.dev_list), ...Object.keys(state.gone)])].sort((a, b) => a - b);
  const inMain = new Set(main);
  const apart = [...new Set([...Object.keys(state.arrangement.known), ...Object.keys(state.history.modules)])]
    .filter((s) => !inMain.has(s))
    .sort((a, b) => a - b);
  return { main, apart };
}

// The active alarms by channel, worked out once per alarms message: every channel row asks on every
// change of the store. trace -> { state: "active" | "gone", rules }.
const activeByTrace = new WeakMap();
function activeOf(alarms) {
  let byTrace = activeByTrace.get(alarms);
  if (byTrace) return byTrace;
  byTrace = new Map();
  for (const e of alarms.entries) {
    if (!e.active) continue;
    const seen = byTrace.get(e.trace);
    if (seen) {
      if (!e.gone) seen.state = 'active';
      seen.rules.push(e.rule);
    } else byTrace.set(e.trace, { state: e.gone ? 'gone' : 'active', rules: [e.rule] });
  }
  activeByTrace.set(alarms, byTrace);
  return byTrace;
}

// The state of a channel's alarms for its card: "" (none active), "active", or "gone" (active, the
// module away). trace: "serial-channel".
export const channelAlarm = (state, trace) => activeOf(state.alarms).get(trace)?.state || '';

// The rules of a channel's active alarms, one per line.
export const channelAlarmRules = (state, trace) => (activeOf(state.alarms).get(trace)?.rules || []).join('\n');

export const moduleAlarm = (state, serial) => state.alarms.entries.some((e) => e.active && String(e.serial) === String(serial));

// The active alarms for the list at the top of the page, the longest active first:
// [{ key, trace, serial, channel, module, name, rule, since, sinceText, gone }]. The same list
// (by identity) while neither the alarms nor what is known of the modules changed.
let activeMemo = null;
export function activeAlarms(state) {
  const { alarms, dev_list: devices, gone } = state;
  const known = state.arrangement.known;
  const modules = state.history.modules;
  const m = activeMemo;
  if (m && m.alarms === alarms && m.devices === devices && m.gone === gone && m.known === known && m.modules === modules) return m.list;
  const list = alarms.entries
    .filter((e) => e.active)
    .map((e) => {
      const info = traceInfo(state, e.trace);
      return { key: e.key, trace: e.trace, serial: e.serial, channel: e.channel, module: info.module, name: info.name, rule: e.rule, since: e.since, sinceText: e.sinceText, gone: e.gone };
    })
    .sort((a, b) => (a.since ?? 0) - (b.since ?? 0) || a.serial - b.serial || a.channel - b.channel);
  activeMemo = { alarms, devices, gone, known, modules, list };
  return list;
}

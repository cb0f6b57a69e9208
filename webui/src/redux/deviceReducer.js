// The device reducer: channel histories, the device list, the modules gone since, the arrangement
// of the charts, the latest value of every channel, what the page knows about its link to the
// program, and the recordings it can show.
//
// Series lists are mutated in place on purpose: a chart binds to the very arrays held here and
// redraws when the series' `rev` changes, so no list is ever copied per sample. Only the top level
// of the state is copied per action, which is what makes the store's subscribers notice a change.
import {
  ALARMS,
  BATCH,
  CHART_ADD_TRACE,
  CHART_REMOVE,
  CHART_REMOVE_TRACE,
  CONNECTION,
  DATA_HISTORY_CNT,
  DEV_LIST,
  FORGET_MODULE,
  HISTORY_FILL,
  HISTORY_MODULES,
  INACCESSIBLE,
  LAST_READINGS,
  LAYOUT,
  PLOT_CHANNEL,
  PLOT_SENSOR,
  RANGE,
  RT_DATA,
} from './actions';
import { addTrace, emptyArrangement, forget, keyOf, remember, removeChart, removeTrace, setChannel, setDevice, setLayout, withChannels } from '../arrangement';
import { appendGap, lastTime } from '../series';
import { applyAlarms, emptyAlarms } from '../alarms';
import { parseTime } from '../time';

export const DEFAULT_HISTORY_CNT = 180;
// Every series keeps this many entries, whatever the slider shows: the slider chooses how much of
// the history is drawn, so moving it down and up again loses nothing.
export const HISTORY_MAX = 1200;

// Key of a channel's current value in the state.
export const valueKey = (serial, channel) => `${serial}-${channel}`;

// A listed device's channel (name, unit, format); undefined once the device has left the list.
export const channelOf = (state, serial, channel) => state.dev_list[serial]?.Channels?.[channel];

// link: "connecting" until the first connection opens, then "online" or "lost" (from the moment the
// connection fails until one opens again). everOnline: a connection has been open before.
// listed: a device list has come over the open connection (until then an empty list says nothing).
// inaccessible: modules plugged in that the program cannot open.
// gone: serial -> the device object of a module that left the list while the page was open; its
// card and charts stay, marked, until it comes back or the user removes it.
// history: status "unknown", "off" (the program records nothing) or "on", and the recorded modules.
// range: the time range the charts show: "live", or a past range with its times.
// alarms: the program's alarms and the times they were active (see alarms.js).
export function createInitialState(arrangement = emptyArrangement()) {
  return {
    data: {},
    dataHistoryCnt: DEFAULT_HISTORY_CNT,
    dev_list: {},
    gone: {},
    link: 'connecting',
    everOnline: false,
    listed: false,
    inaccessible: [],
    arrangement,
    history: { status: 'unknown', modules: {} },
    range: { name: 'live', from: null, to: null },
    alarms: emptyAlarms(),
  };
}

function ensureSeries(data, serial, channel) {
  const byChannel = data[serial] || (data[serial] = {});
  return byChannel[channel] || (byChannel[channel] = { x: [], y: [], rev: 0, lastText: undefined });
}

const gapAll = (byChannel) => {
  for (const channel of Object.keys(byChannel || {})) appendGap(byChannel[channel]);
};

function trim(series) {
  const excess = series.x.length - HISTORY_MAX;
  if (excess > 0) {
    series.x.splice(0, excess);
    series.y.splice(0, excess);
  }
}

// A reading without a valid value is kept as the number JSON cannot carry: NaN, or the infinity the
// program names in `invalid`. The chart breaks its line there; the CSV export writes it as the
// recordings do.
const INVALID = { NaN: NaN, inf: Infinity, '-inf': -Infinity };
const sampleValue = (sample) => (typeof sample.value === 'number' ? sample.value : INVALID[sample.invalid] ?? NaN);

// Samples may arrive for a device before the first device list names it (a fresh connection can
// deliver a reading before its greeting has been answered). Their series is created on the spot,
// so these samples become the start of the channel's history instead of being lost.
//
// A new subscriber is handed each device's last reading ("last-readings"); after a reconnection
// the page may hold it already. A sample with the time text of the newest one in the series is
// that same reading again and is not added twice; one older than the newest (a reading handed
// again after a reconnection, or recorded readings filled in meanwhile) is not added either: the
// series stays in time order, and the chart never draws a line back in time.
function applyRtData(state, serial, values) {
  if (values === null || typeof values !== 'object') return state;
  const next = { ...state };
  const key = String(serial);
  for (const channel of Object.keys(values)) {
    const samples = values[channel];
    if (!Array.isArray(samples) || samples.length === 0) continue;
    const series = ensureSeries(state.data, key, channel);
    let newest = lastTime(series);
    let added = 0;
    for (const sample of samples) {
      if (sample === null || typeof sample !== 'object' || sample.time === series.lastText) continue;
      const t = parseTime(sample.time);
      if (t === null || (newest !== undefined && t < newest)) continue;
      newest = t;
      series.x.push(t);
      series.y.push(sampleValue(sample));
      series.lastText = sample.time;
      added += 1;
    }
    const last = samples[samples.length - 1];
    next[valueKey(key, channel)] = last && typeof last.value === 'number' ? last.value : null;
    if (added === 0) continue;
    trim(series);
    series.rev += 1;
  }
  return next;
}

// The recorded readings before the first one the page holds go in front of it.
function applyHistoryFill(state, serial, channel, points) {
  if (!Array.isArray(points) || points.length === 0) return state;
  const series = ensureSeries(state.data, String(serial), String(channel));
  const first = series.x.find((t) => t !== null);
  const older = points.filter((p) => Array.isArray(p) && typeof p[0] === 'number' && (first === undefined || p[0] < first));
  if (older.length === 0) return state;
  series.x.unshift(...older.map((p) => p[0]));
  series.y.unshift(...older.map((p) => (typeof p[1] === 'number' ? p[1] : null)));
  trim(series);
  series.rev += 1;
  return { ...state, data: { ...state.data } };
}

// A device that leaves the list gets a gap in its series (nothing was measured until it comes
// back) and stays on the page as gone. Every channel seen for the first time gets a chart.
function applyDevList(state, devices) {
  if (devices === null || typeof devices !== 'object') return state;
  const gone = { ...state.gone };
  for (const serial of Object.keys(state.dev_list)) {
    if (serial in devices) continue;
    gapAll(state.data[serial]);
    gone[serial] = state.dev_list[serial];
  }
  const keys = [];
  for (const serial of Object.keys(devices)) {
    delete gone[serial];
    if (!state.data[serial]) state.data[serial] = {};
    for (const channel of Object.keys(devices[serial]?.Channels || {})) {
      ensureSeries(state.data, serial, channel);
      keys.push(keyOf(serial, channel));
    }
  }
  const arrangement = remember(withChannels(state.arrangement, keys), devices);
  return { ...state, dev_list: devices, gone, arrangement, listed: true };
}

// A new attempt ("connecting") leaves a lost link lost: the page shows the loss until a connection
// opens. Every series gets a gap where the link was lost.
function applyConnection(state, wsState) {
  let link = state.link;
  if (wsState === 'connected') link = 'online';
  else if (wsState === 'error' || wsState === 'disconnected') link = 'lost';
  if (link === state.link) return state;
  if (link === 'lost') for (const serial of Object.keys(state.data)) gapAll(state.data[serial]);
  return { ...state, link, everOnline: state.everOnline || link === 'online', listed: state.listed && link !== 'online' };
}

function applyInaccessible(state, modules) {
  const list = Array.isArray(modules)
    ? modules.filter((m) => m && typeof m === 'object').map((m) => ({ path: String(m.path ?? ''), reason: String(m.reason ?? '') }))
    : [];
  return { ...state, inaccessible: list };
}

// The recordings' module list as the page uses it: serial -> { Name, Channels, first, last }.
function applyHistoryModules(state, modules) {
  if (!Array.isArray(modules)) return { ...state, history: { status: 'off', modules: {} } };
  const bySerial = {};
  for (const m of modules) {
    if (!m || typeof m !== 'object' || !Number.isInteger(m.serial)) continue;
    const Channels = {};
    for (const c of Array.isArray(m.channels) ? m.channels : []) {
      if (c && Number.isInteger(c.nb)) Channels[c.nb] = { Name: String(c.name ?? ''), Unit: String(c.unit ?? ''), Fmt: String(c.fmt ?? '') };
    }
    bySerial[m.serial] = { Name: String(m.name ?? ''), Channels, first: Number(m.first) || 0, last: Number(m.last) || 0 };
  }
  return { ...state, history: { status: 'on', modules: bySerial } };
}

const withArrangement = (state, arrangement) => (arrangement === state.arrangement ? state : { ...state, arrangement });

export default function deviceReducer(state = createInitialState(), action) {
  switch (action.type) {
    case BATCH:
      return Array.isArray(action.actions) ? action.actions.reduce(deviceReducer, state) : state;
    case RT_DATA:
      return applyRtData(state, action.serial, action.values);
    case LAST_READINGS: {
      if (!Array.isArray(action.readings)) return state;
      let next = state;
      for (const r of action.readings) if (r && typeof r === 'object') next = applyRtData(next, r.serial, r.values);
      return next;
    }
    case DEV_LIST:
      return applyDevList(state, action.devices);
    case DATA_HISTORY_CNT:
      return { ...state, dataHistoryCnt: action.value };
    case PLOT_SENSOR:
      return withArrangement(state, setDevice(state.arrangement, String(action.serial), action.value));
    case PLOT_CHANNEL:
      return withArrangement(state, remember(setChannel(state.arrangement, keyOf(action.serial, action.channel), action.value), state.dev_list));
    case CHART_ADD_TRACE:
      return withArrangement(state, remember(addTrace(state.arrangement, action.id, action.key), state.dev_list));
    case CHART_REMOVE_TRACE:
      return withArrangement(state, removeTrace(state.arrangement, action.id, action.key));
    case CHART_REMOVE:
      return withArrangement(state, removeChart(state.arrangement, action.id));
    case LAYOUT:
      return withArrangement(state, setLayout(state.arrangement, action.bp, action.items));
    case FORGET_MODULE: {
      const gone = { ...state.gone };
      delete gone[action.serial];
      return { ...state, gone, arrangement: forget(state.arrangement, action.serial) };
    }
    case CONNECTION:
      return applyConnection(state, action.state);
    case INACCESSIBLE:
      return applyInaccessible(state, action.modules);
    case HISTORY_MODULES:
      return applyHistoryModules(state, action.modules);
    case HISTORY_FILL:
      return applyHistoryFill(state, action.serial, action.channel, action.points);
    case ALARMS: {
      const next = applyAlarms(state.alarms, action.data, action.now);
      return next === state.alarms ? state : { ...state, alarms: next };
    }
    case RANGE:
      return { ...state, range: { name: action.name, from: action.from, to: action.to } };
    default:
      return state;
  }
}

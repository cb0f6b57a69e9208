// The device reducer: channel histories, the device list with the user's plotting flags, the
// latest value of every channel, and what the page knows about its link to the program.
//
// Series lists are mutated in place on purpose: a chart binds to the very arrays held here and
// redraws when the series' `rev` changes, so no list is ever copied per sample. Only the top level
// of the state is copied per action, which is what makes the store's subscribers notice a change.
import {
  CONNECTION,
  DATA_HISTORY_CNT,
  DEV_LIST,
  INACCESSIBLE,
  LAST_READINGS,
  PLOT_CHANNEL,
  PLOT_SENSOR,
  RT_DATA,
} from './actions';
import { appendGap, lastTime } from '../series';

export const DEFAULT_HISTORY_CNT = 180;
// Every series keeps this many entries, whatever the slider shows: the slider chooses how much of
// the history is drawn, so moving it down and up again loses nothing.
export const HISTORY_MAX = 1200;

// Key of a channel's current value in the state.
export const valueKey = (serial, channel) => `${serial}-${channel}`;

// A listed device's channel (name, unit, format, plot flag); undefined once the device has left the
// list, for a card or chart that is asked once more before it goes.
export const channelOf = (state, serial, channel) => state.dev_list[serial]?.Channels?.[channel];

// link: "connecting" until the first connection opens, then "online" or "lost" (from the moment the
// connection fails until one opens again). everOnline: a connection has been open before.
// listed: a device list has come over the open connection (until then an empty list says nothing).
// inaccessible: modules plugged in that the program cannot open.
export function createInitialState() {
  return {
    data: {},
    dataHistoryCnt: DEFAULT_HISTORY_CNT,
    dev_list: {},
    dev_list_cache: {},
    link: 'connecting',
    everOnline: false,
    listed: false,
    inaccessible: [],
  };
}

function ensureSeries(data, serial, channel) {
  const byChannel = data[serial] || (data[serial] = {});
  return byChannel[channel] || (byChannel[channel] = { x: [], y: [], rev: 0 });
}

const gapAll = (byChannel) => {
  for (const channel of Object.keys(byChannel || {})) appendGap(byChannel[channel]);
};

// Samples may arrive for a device before the first device list names it (a fresh connection can
// deliver a reading before its greeting has been answered). Their series is created on the spot,
// the same kind of empty series a later device list would have created, so these samples become
// the start of the channel's history instead of being lost.
//
// A new subscriber is handed each device's last reading ("last-readings"); after a reconnection the
// page may hold it already. A sample with the time of the newest one in the series is that same reading again and
// is not added twice.
function applyRtData(state, serial, values) {
  if (values === null || typeof values !== 'object') return state;
  const next = { ...state };
  const key = String(serial);
  for (const channel of Object.keys(values)) {
    const samples = values[channel];
    if (!Array.isArray(samples) || samples.length === 0) continue;
    const series = ensureSeries(state.data, key, channel);
    let last = lastTime(series);
    let added = 0;
    for (const sample of samples) {
      if (sample === null || typeof sample !== 'object' || typeof sample.time !== 'string' || sample.time === last) continue;
      series.x.push(sample.time);
      // Anything but a number is no valid reading: the program writes null for NaN and infinities.
      series.y.push(typeof sample.value === 'number' ? sample.value : null);
      last = sample.time;
      added += 1;
    }
    const newest = samples[samples.length - 1];
    next[valueKey(key, channel)] = newest && typeof newest.value === 'number' ? newest.value : null;
    if (added === 0) continue;
    const excess = series.x.length - HISTORY_MAX;
    if (excess > 0) {
      series.x.splice(0, excess);
      series.y.splice(0, excess);
    }
    series.rev += 1;
  }
  return next;
}

// The flags are written onto the objects of the new list; the cache keeps those same objects, so a
// flag the user toggles later is seen by the next list too. A device that leaves the list gets a
// gap in its series: nothing was measured until it comes back.
function applyDevList(state, devices) {
  if (devices === null || typeof devices !== 'object') return state;
  for (const serial of Object.keys(state.dev_list)) if (!(serial in devices)) gapAll(state.data[serial]);
  const cache = state.dev_list_cache;
  for (const serial of Object.keys(devices)) {
    const device = devices[serial];
    if (!state.data[serial]) state.data[serial] = {};
    const cached = cache[serial];
    const channels = device.Channels || {};
    for (const channel of Object.keys(channels)) {
      ensureSeries(state.data, serial, channel);
      const cachedChannel = cached && cached.Channels ? cached.Channels[channel] : undefined;
      channels[channel].plot = cachedChannel ? cachedChannel.plot : true;
    }
    device.plot = cached ? cached.plot : true;
  }
  return {
    ...state,
    dev_list_cache: { ...state.dev_list, ...devices },
    dev_list: devices,
    listed: true,
  };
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

export default function deviceReducer(state = createInitialState(), action) {
  switch (action.type) {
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
    case PLOT_SENSOR: {
      const device = state.dev_list[action.serial];
      if (!device) return state;
      device.plot = action.value;
      return { ...state, dev_list: { ...state.dev_list } };
    }
    case PLOT_CHANNEL: {
      const device = state.dev_list[action.serial];
      const channel = device && device.Channels ? device.Channels[action.channel] : undefined;
      if (!channel) return state;
      channel.plot = action.value;
      return { ...state, dev_list: { ...state.dev_list } };
    }
    case CONNECTION:
      return applyConnection(state, action.state);
    case INACCESSIBLE:
      return applyInaccessible(state, action.modules);
    default:
      return state;
  }
}

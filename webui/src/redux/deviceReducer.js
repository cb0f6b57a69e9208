// The device reducer: channel histories, the device list with the user's plotting flags, and the
// latest value of every channel.
//
// Series lists are mutated in place on purpose: a chart binds to the very arrays held here and
// redraws when the series' `rev` changes, so no list is ever copied per sample. Only the top level
// of the state is copied per action, which is what makes the store's subscribers notice a change.
import { DATA_HISTORY_CNT, DEV_LIST, PLOT_CHANNEL, PLOT_SENSOR, RT_DATA } from './actions';

export const DEFAULT_HISTORY_CNT = 180;

// Key of a channel's current value in the state.
export const valueKey = (serial, channel) => `${serial}-${channel}`;

export function createInitialState() {
  return { data: {}, dataHistoryCnt: DEFAULT_HISTORY_CNT, dev_list: {}, dev_list_cache: {} };
}

function ensureSeries(data, serial, channel) {
  const byChannel = data[serial] || (data[serial] = {});
  return byChannel[channel] || (byChannel[channel] = { x: [], y: [], rev: 0 });
}

// Samples may arrive for a device before the first device list names it (a fresh connection can
// deliver a reading before its greeting has been answered). Their series is created on the spot,
// the same kind of empty series a later device list would have created, so these samples become
// the start of the channel's history instead of being lost.
function applyRtData(state, serial, values) {
  if (values === null || typeof values !== 'object') return state;
  const next = { ...state };
  const key = String(serial);
  for (const channel of Object.keys(values)) {
    const samples = values[channel];
    if (!Array.isArray(samples) || samples.length === 0) continue;
    const series = ensureSeries(state.data, key, channel);
    for (const sample of samples) {
      series.x.push(sample.time);
      series.y.push(sample.value);
    }
    next[valueKey(key, channel)] = samples[samples.length - 1].value;
    const excess = series.x.length - state.dataHistoryCnt;
    if (excess > 0) {
      series.x.splice(0, excess);
      series.y.splice(0, excess);
    }
    series.rev += 1;
  }
  return next;
}

// The flags are written onto the objects of the new list; the cache keeps those same objects, so a
// flag the user toggles later is seen by the next list too.
function applyDevList(state, devices) {
  if (devices === null || typeof devices !== 'object') return state;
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
  };
}

export default function deviceReducer(state = createInitialState(), action) {
  switch (action.type) {
    case RT_DATA:
      return applyRtData(state, action.serial, action.values);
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
    default:
      return state;
  }
}

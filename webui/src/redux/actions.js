// Action types and creators of the one application store.

export const RT_DATA = 'RT_DATA';
export const LAST_READINGS = 'LAST_READINGS';
export const DEV_LIST = 'DEV_LIST';
export const DATA_HISTORY_CNT = 'DATA_HISTORY_CNT';
export const PLOT_SENSOR = 'PLOT_SENSOR';
export const PLOT_CHANNEL = 'PLOT_CHANNEL';
export const CONNECTION = 'CONNECTION';
export const INACCESSIBLE = 'INACCESSIBLE';
export const CHART_ADD_TRACE = 'CHART_ADD_TRACE';
export const CHART_REMOVE_TRACE = 'CHART_REMOVE_TRACE';
export const CHART_REMOVE = 'CHART_REMOVE';
export const LAYOUT = 'LAYOUT';
export const FORGET_MODULE = 'FORGET_MODULE';
export const HISTORY_MODULES = 'HISTORY_MODULES';
export const HISTORY_FILL = 'HISTORY_FILL';
export const RANGE = 'RANGE';
export const ALARMS = 'ALARMS';
export const BATCH = 'BATCH';

// values: channel number -> list of { value, time }, as carried by an "rt-data" message; a value
// is null where the device reported no valid number (then `invalid` may say "NaN", "inf", "-inf").
export const rtData = (serial, values) => ({ type: RT_DATA, serial, values });

// readings: list of { serial, values }, the data of a "last-readings" message: the last reading of
// every device, handed to the page when it connects.
export const lastReadings = (readings) => ({ type: LAST_READINGS, readings });

// devices: serial number -> device object, the data of a "devices" message.
export const devList = (devices) => ({ type: DEV_LIST, devices });

export const dataHistoryCnt = (value) => ({ type: DATA_HISTORY_CNT, value });

export const plotSensor = (serial, value) => ({ type: PLOT_SENSOR, serial, value });

export const plotChannel = (serial, channel, value) => ({ type: PLOT_CHANNEL, serial, channel, value });

// state: the websocket connection's new state ("connecting", "connected", "error", "disconnected",
// "closed").
export const connection = (state) => ({ type: CONNECTION, state });

// modules: list of { path, reason }, the data of an "inaccessible" message.
export const inaccessible = (modules) => ({ type: INACCESSIBLE, modules });

// The arrangement of the charts (see arrangement.js); key: "serial-channel".
export const chartAddTrace = (id, key) => ({ type: CHART_ADD_TRACE, id, key });
export const chartRemoveTrace = (id, key) => ({ type: CHART_REMOVE_TRACE, id, key });
export const chartRemove = (id) => ({ type: CHART_REMOVE, id });
// bp: the grid's breakpoint; items: its layout ({ i, x, y, w, h } per tile).
export const layout = (bp, items) => ({ type: LAYOUT, bp, items });
// A module that is gone, removed by the user: its card, its traces, what is known of it.
export const forgetModule = (serial) => ({ type: FORGET_MODULE, serial });

// modules: the answer of the recordings' module list, or null when the program records nothing.
export const historyModules = (modules) => ({ type: HISTORY_MODULES, modules });
// points: [[t, value | null], ...] recorded before the readings the page has, oldest first.
export const historyFill = (serial, channel, points) => ({ type: HISTORY_FILL, serial, channel, points });
// name: "live" or a past range ("1h", ... "all"); from, to: its times (ms), null for live.
export const range = (name, from = null, to = null) => ({ type: RANGE, name, from, to });

// data: the list of an "alarms" message; now: when it arrived (ms), which ends the active times of
// alarms it no longer shows active.
export const alarms = (data, now = Date.now()) => ({ type: ALARMS, data, now });

// actions: several actions that reach the store as one change, applied in order.
export const batch = (actions) => ({ type: BATCH, actions });

// Action types and creators of the one application store.

export const RT_DATA = 'RT_DATA';
export const LAST_READINGS = 'LAST_READINGS';
export const DEV_LIST = 'DEV_LIST';
export const DATA_HISTORY_CNT = 'DATA_HISTORY_CNT';
export const PLOT_SENSOR = 'PLOT_SENSOR';
export const PLOT_CHANNEL = 'PLOT_CHANNEL';
export const CONNECTION = 'CONNECTION';
export const INACCESSIBLE = 'INACCESSIBLE';

// values: channel number -> list of { value, time }, as carried by an "rt-data" message; a value
// is null where the device reported no valid number.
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

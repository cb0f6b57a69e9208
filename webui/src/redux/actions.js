// Action types and creators of the one application store.

export const RT_DATA = 'RT_DATA';
export const DEV_LIST = 'DEV_LIST';
export const DATA_HISTORY_CNT = 'DATA_HISTORY_CNT';
export const PLOT_SENSOR = 'PLOT_SENSOR';
export const PLOT_CHANNEL = 'PLOT_CHANNEL';

// values: channel number -> list of { value, time }, as carried by an "rt-data" message.
export const rtData = (serial, values) => ({ type: RT_DATA, serial, values });

// devices: serial number -> device object, the data of a "devices" message.
export const devList = (devices) => ({ type: DEV_LIST, devices });

export const dataHistoryCnt = (value) => ({ type: DATA_HISTORY_CNT, value });

export const plotSensor = (serial, value) => ({ type: PLOT_SENSOR, serial, value });

export const plotChannel = (serial, channel, value) => ({ type: PLOT_CHANNEL, serial, channel, value });

import { describe, expect, it } from 'vitest';
import { makeStore } from './store';
import { dataHistoryCnt, devList, plotChannel, plotSensor, rtData } from './actions';

// A "devices" message body as the program sends it; every call gives fresh objects, like JSON.parse.
function device(serial, channels = [1, 2]) {
  return {
    Serial: serial,
    Name: `Dev${serial}`,
    SwVers: 'v1.0 (x)',
    Address: `/dev/hidraw${serial % 10}`,
    Channels: Object.fromEntries(
      channels.map((nb) => [String(nb), { Nb: nb, Name: `ch${nb}`, Unit: 'V', Fmt: '%0.2f' }]),
    ),
  };
}
const list = (...serials) => Object.fromEntries(serials.map((s) => [String(s), device(s)]));
const flags = (state, serial) => {
  const d = state.dev_list[serial];
  return d ? [d.plot, d.Channels['1'].plot, d.Channels['2'].plot] : undefined;
};
const samples = (...values) => values.map((value, i) => ({ value, time: `2021-07-13T17:19:${String(i).padStart(2, '0')}+02:00` }));

describe('DEV_LIST flags and cache', () => {
  // Each row: steps applied in order (a list, or a flag change), then the flags of device 7 expected
  // after the last step ([device, channel 1, channel 2], or undefined when 7 is not listed).
  const cases = [
    { name: 'new device gets every flag on', steps: [list(7)], want: [true, true, true] },
    {
      name: 'toggled flags survive an unchanged list',
      steps: [list(7), plotSensor(7, false), plotChannel(7, 2, false), list(7)],
      want: [false, true, false],
    },
    {
      name: 'vanish and return keeps the flags',
      steps: [list(7, 9), plotSensor(7, false), plotChannel(7, 1, false), list(9), list(7, 9)],
      want: [false, false, true],
    },
    {
      name: 'two lists without the device forget its flags',
      steps: [list(7, 9), plotSensor(7, false), plotChannel(7, 1, false), list(9), list(9), list(7, 9)],
      want: [true, true, true],
    },
    {
      name: 'a ticked-again device stays on',
      steps: [list(7), plotSensor(7, false), plotSensor(7, true), list(7)],
      want: [true, true, true],
    },
    { name: 'device absent from the list', steps: [list(7), list(9)], want: undefined },
  ];
  it.each(cases)('$name', ({ steps, want }) => {
    const store = makeStore();
    for (const step of steps) store.dispatch(step.type ? step : devList(step));
    expect(flags(store.getState(), '7')).toEqual(want);
  });

  it('creates an empty series per channel once and keeps it when the device leaves', () => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    const series = store.getState().data['7']['1'];
    expect(series).toEqual({ x: [], y: [], rev: 0 });
    store.dispatch(rtData(7, { 1: samples(1.5) }));
    store.dispatch(devList(list()));
    store.dispatch(devList(list(7)));
    expect(store.getState().data['7']['1']).toBe(series);
    expect(series.y).toEqual([1.5]);
    expect(Object.keys(store.getState().data['7'])).toEqual(['1', '2']);
  });

  it('flag changes publish a new device map but share the device objects with the cache', () => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    const before = store.getState();
    store.dispatch(plotSensor(7, false));
    const after = store.getState();
    expect(after.dev_list).not.toBe(before.dev_list);
    expect(after.dev_list['7']).toBe(before.dev_list['7']);
    expect(after.dev_list_cache['7'].plot).toBe(false);
  });
});

describe('RT_DATA', () => {
  it('appends two samples in order, raises rev once and sets the current value', () => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    const series = store.getState().data['7']['1'];
    const other = store.getState().data['7']['2'];
    const before = store.getState();
    store.dispatch(rtData(7, { 1: samples(3, 0) }));
    const state = store.getState();
    expect(state).not.toBe(before);
    expect(state.data['7']['1']).toBe(series);
    expect(series.y).toEqual([3, 0]);
    expect(series.x).toEqual(['2021-07-13T17:19:00+02:00', '2021-07-13T17:19:01+02:00']);
    expect(series.rev).toBe(1);
    expect(state['7-1']).toBe(0);
    expect(other.rev).toBe(0);
    expect(state['7-2']).toBeUndefined();
  });

  it('changes the lists in place, never replacing them', () => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    store.dispatch(dataHistoryCnt(60));
    const { x, y } = store.getState().data['7']['1'];
    for (let i = 0; i < 70; i++) store.dispatch(rtData(7, { 1: samples(i) }));
    const series = store.getState().data['7']['1'];
    expect(series.x).toBe(x);
    expect(series.y).toBe(y);
    expect(series.rev).toBe(70);
  });

  // Trimming waits for the next sample of the series after the slider moved.
  const trimCases = [
    { name: 'lowered limit: no trim until the next sample', fill: 185, cnt: 60, more: 0, want: 180 },
    { name: 'lowered limit: next sample trims to the limit', fill: 185, cnt: 60, more: 1, want: 60 },
    { name: 'raised limit keeps growing', fill: 185, cnt: 240, more: 30, want: 210 },
    { name: 'default limit', fill: 200, cnt: 180, more: 0, want: 180 },
  ];
  it.each(trimCases)('$name', ({ fill, cnt, more, want }) => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    for (let i = 0; i < fill; i++) store.dispatch(rtData(7, { 1: samples(i) }));
    store.dispatch(dataHistoryCnt(cnt));
    for (let i = 0; i < more; i++) store.dispatch(rtData(7, { 1: samples(fill + i) }));
    const series = store.getState().data['7']['1'];
    expect(series.x.length).toBe(want);
    expect(series.y.length).toBe(want);
    // The newest samples are the ones kept.
    expect(series.y[want - 1]).toBe(fill + more - 1);
  });

  const orphanCases = [
    { name: 'unknown device', pre: [], serial: 5, channel: '3' },
    { name: 'unknown channel of a listed device', pre: [list(7)], serial: 7, channel: '3' },
  ];
  it.each(orphanCases)('samples without a series: $name', ({ pre, serial, channel }) => {
    const store = makeStore();
    pre.forEach((l) => store.dispatch(devList(l)));
    store.dispatch(rtData(serial, { [channel]: samples(2.5, 4) }));
    let state = store.getState();
    expect(state.data[serial][channel]).toEqual({
      x: ['2021-07-13T17:19:00+02:00', '2021-07-13T17:19:01+02:00'],
      y: [2.5, 4],
      rev: 1,
    });
    expect(state[`${serial}-${channel}`]).toBe(4);
    // The device list that follows adopts that series instead of replacing it.
    const series = state.data[serial][channel];
    store.dispatch(devList({ [serial]: device(serial, [Number(channel)]) }));
    state = store.getState();
    expect(state.data[serial][channel]).toBe(series);
    expect(state.dev_list[serial].Channels[channel].plot).toBe(true);
  });

  it('ignores malformed values and empty sample lists', () => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    const before = store.getState();
    store.dispatch(rtData(7, null));
    expect(store.getState()).toBe(before);
    store.dispatch(rtData(7, { 1: [] }));
    expect(store.getState().data['7']['1']).toEqual({ x: [], y: [], rev: 0 });
    expect(store.getState()['7-1']).toBeUndefined();
  });
});

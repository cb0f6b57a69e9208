import { describe, expect, it } from 'vitest';
import { makeStore } from './store';
import { connection, dataHistoryCnt, devList, historyFill, inaccessible, lastReadings, plotChannel, plotSensor, rtData } from './actions';
import { HISTORY_MAX, channelOf } from './deviceReducer';
import { channelOn, deviceOn, moduleOf, onChart } from './selectors';
import { parseTime } from '../time';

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
// [device, channel 1, channel 2] as the drawer shows them: a channel is ticked when it is on and on
// a chart. undefined when the page does not know the device at all.
const flags = (state, serial) =>
  moduleOf(state, serial)
    ? [deviceOn(state, serial), ...['1', '2'].map((c) => channelOn(state, serial, c) && onChart(state, `${serial}-${c}`))]
    : undefined;
// Samples one second apart; every call continues where the last one ended, as a device's readings do.
let clock = 0;
const timeText = (s) => new Date(Date.UTC(2021, 6, 13, 15, 0, s)).toISOString().replace('.000Z', '+02:00');
const samples = (...values) => values.map((value) => ({ value, time: timeText(clock++) }));

describe('DEV_LIST and the plot flags', () => {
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
      name: 'flags are kept however long the device is away',
      steps: [list(7, 9), plotSensor(7, false), plotChannel(7, 1, false), list(9), list(9), list(7, 9)],
      want: [false, false, true],
    },
    {
      name: 'a ticked-again device stays on',
      steps: [list(7), plotSensor(7, false), plotSensor(7, true), list(7)],
      want: [true, true, true],
    },
    { name: 'a device that left stays known, with its flags', steps: [list(7), plotChannel(7, 2, false), list(9)], want: [true, true, false] },
    { name: 'a device never listed is unknown', steps: [list(9)], want: undefined },
  ];
  it.each(cases)('$name', ({ steps, want }) => {
    const store = makeStore();
    for (const step of steps) store.dispatch(step.type ? step : devList(step));
    expect(flags(store.getState(), '7')).toEqual(want);
  });

  // The card and the chart look their channel up the same way, and may be asked once more after
  // the device left the list.
  it('channel look-up while listed, for another channel, and after the device left', () => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    expect(channelOf(store.getState(), '7', '2')).toMatchObject({ Name: 'ch2', Unit: 'V' });
    expect(channelOf(store.getState(), '7', '3')).toBeUndefined();
    store.dispatch(devList(list(9)));
    expect(channelOf(store.getState(), '7', '2')).toBeUndefined();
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
    // The time the device was away is a gap in its history.
    expect(series.y).toEqual([1.5, null]);
    expect(series.x[1]).toBeNull();
    expect(Object.keys(store.getState().data['7'])).toEqual(['1', '2']);
  });

  it('flag changes publish a new arrangement and leave the device list alone', () => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    const before = store.getState();
    store.dispatch(plotSensor(7, false));
    const after = store.getState();
    expect(after.dev_list).toBe(before.dev_list);
    expect(after.arrangement).not.toBe(before.arrangement);
    expect(after.arrangement.off).toEqual({ 7: true });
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
    expect(series.x).toEqual([parseTime(timeText(clock - 2)), parseTime(timeText(clock - 1))]);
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

  // The slider only chooses how much is shown: every series keeps the maximum, so moving the
  // slider down and up again loses nothing.
  const keepCases = [
    { name: 'slider at 60 keeps everything', fill: 185, cnt: 60, want: 185 },
    { name: 'slider down and up again', fill: 300, cnt: [60, 1200], want: 300 },
    { name: 'the maximum bounds the history', fill: HISTORY_MAX + 25, cnt: 180, want: HISTORY_MAX },
  ];
  it.each(keepCases)('$name', ({ fill, cnt, want }) => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    for (let i = 0; i < fill; i++) {
      store.dispatch(rtData(7, { 1: samples(i) }));
      for (const c of [cnt].flat()) store.dispatch(dataHistoryCnt(c));
    }
    const series = store.getState().data['7']['1'];
    expect(series.x.length).toBe(want);
    expect(series.y.length).toBe(want);
    // The newest samples are the ones kept.
    expect(series.y[want - 1]).toBe(fill - 1);
    expect(series.y[0]).toBe(fill - want);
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
    expect(state.data[serial][channel]).toMatchObject({ x: [parseTime(timeText(clock - 2)), parseTime(timeText(clock - 1))], y: [2.5, 4], rev: 1 });
    expect(state[`${serial}-${channel}`]).toBe(4);
    // The device list that follows adopts that series instead of replacing it.
    const series = state.data[serial][channel];
    store.dispatch(devList({ [serial]: device(serial, [Number(channel)]) }));
    state = store.getState();
    expect(state.data[serial][channel]).toBe(series);
    expect(onChart(state, `${serial}-${channel}`)).toBe(true);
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

describe('readings that are not values, and readings seen twice', () => {
  it('a reading without a value is kept in its place, shown as no value and not mistaken for a gap', () => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    const first = samples(211, null);
    const [named] = samples(null);
    named.invalid = '-inf';
    store.dispatch(rtData(7, { 1: [...first, named, ...samples(212)], 2: samples(null) }));
    const state = store.getState();
    const series = state.data['7']['1'];
    // Without a name the program gives, no valid value is NaN; named, it is kept as named.
    expect(series.y).toEqual([211, NaN, -Infinity, 212]);
    expect(series.x.every((x) => typeof x === 'number')).toBe(true);
    expect(state['7-1']).toBe(212);
    // The card of a channel whose last reading is no number must not keep the last good one.
    expect(state['7-2']).toBeNull();
  });

  // A new subscriber gets each device's last reading; after a reconnection the page may have it.
  it.each([
    { name: 'the same reading again is not added twice', again: 'same', want: [1, 2] },
    { name: 'a newer reading is added', again: 'newer', want: [1, 2, 3] },
  ])('$name', ({ again, want }) => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    const first = samples(1, 2);
    store.dispatch(rtData(7, { 1: first }));
    const rev = store.getState().data['7']['1'].rev;
    store.dispatch(rtData(7, { 1: again === 'same' ? [first[1]] : samples(3) }));
    const series = store.getState().data['7']['1'];
    expect(series.y).toEqual(want);
    expect(series.rev).toBe(again === 'same' ? rev : rev + 1);
  });
});

describe('LAST_READINGS', () => {
  it('gives every device its last reading in one change of state', () => {
    const store = makeStore();
    store.dispatch(devList(list(7, 9)));
    let changes = 0;
    store.subscribe(() => (changes += 1));
    const [a, b] = samples(1.5, null);
    store.dispatch(lastReadings([{ serial: 7, values: { 1: [a] } }, null, { serial: 9, values: { 2: [b] } }]));
    const state = store.getState();
    expect(changes).toBe(1);
    expect([state['7-1'], state['9-2']]).toEqual([1.5, null]);
    expect(state.data['9']['2'].y).toEqual([NaN]);
    store.dispatch(lastReadings('nonsense'));
    expect(store.getState()).toBe(state);
  });
});

describe('the link to the program', () => {
  // Each row: connection states in order; link and everOnline after them, and whether the history
  // got a gap.
  it.each([
    { name: 'first attempt under way', steps: ['connecting'], link: 'connecting', ever: false, gap: false },
    { name: 'connected', steps: ['connecting', 'connected'], link: 'online', ever: true, gap: false },
    { name: 'never reached', steps: ['connecting', 'error', 'disconnected', 'connecting'], link: 'lost', ever: false, gap: true },
    { name: 'lost and retrying', steps: ['connected', 'disconnected', 'connecting'], link: 'lost', ever: true, gap: true },
    { name: 'lost and back', steps: ['connected', 'error', 'disconnected', 'connecting', 'connected'], link: 'online', ever: true, gap: true },
  ])('$name', ({ steps, link, ever, gap }) => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    store.dispatch(rtData(7, { 1: samples(5) }));
    for (const s of steps) store.dispatch(connection(s));
    const state = store.getState();
    expect([state.link, state.everOnline]).toEqual([link, ever]);
    expect(state.data['7']['1'].y).toEqual(gap ? [5, null] : [5]);
    // An empty series has nothing to break.
    expect(state.data['7']['2'].y).toEqual([]);
  });

  it('a device list counts only when it came over the open connection', () => {
    const store = makeStore();
    const listed = () => store.getState().listed;
    store.dispatch(connection('connected'));
    expect(listed()).toBe(false);
    store.dispatch(devList({}));
    expect(listed()).toBe(true);
    store.dispatch(connection('disconnected'));
    store.dispatch(connection('connected'));
    expect(listed()).toBe(false);
  });

  it('one gap however often the link fails before a new sample', () => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    store.dispatch(rtData(7, { 1: samples(5) }));
    for (const s of ['connected', 'disconnected', 'connected', 'error']) store.dispatch(connection(s));
    store.dispatch(devList(list()));
    store.dispatch(rtData(7, { 1: samples(6) }));
    expect(store.getState().data['7']['1'].y).toEqual([5, null, 6]);
  });
});

describe('INACCESSIBLE', () => {
  it.each([
    { name: 'a list of modules', data: [{ path: '/dev/hidraw3', reason: 'permission denied' }], want: [{ path: '/dev/hidraw3', reason: 'permission denied' }] },
    { name: 'an empty list clears it', data: [], want: [] },
    { name: 'malformed data', data: { path: 'x' }, want: [] },
    { name: 'malformed entries are left out', data: [null, 3, { path: 7 }], want: [{ path: '7', reason: '' }] },
  ])('$name', ({ data, want }) => {
    const store = makeStore();
    store.dispatch(inaccessible([{ path: 'old', reason: 'r' }]));
    store.dispatch(inaccessible(data));
    expect(store.getState().inaccessible).toEqual(want);
  });
});

describe('readings out of time order', () => {
  it('a reading older than the newest one is not added; recorded readings go in front', () => {
    const store = makeStore();
    store.dispatch(devList(list(7)));
    const [a, b, c] = samples(1, 2, 3);
    store.dispatch(rtData(7, { 1: [a, c] }));
    store.dispatch(rtData(7, { 1: [b] }));
    const series = store.getState().data['7']['1'];
    expect(series.y).toEqual([1, 3]);
    store.dispatch(historyFill(7, 1, [[parseTime(a.time) - 2000, 0.5], [parseTime(a.time) - 1000, null], [parseTime(c.time), 99]]));
    expect(series.y).toEqual([0.5, null, 1, 3]);
    expect(series.x.every((x, i) => i === 0 || x > series.x[i - 1])).toBe(true);
  });
});

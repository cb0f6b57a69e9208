import { describe, expect, it } from 'vitest';
import { addTrace, emptyArrangement, forget, remember, removeChart, removeTrace, setChannel, setDevice, setLayout, tilePlaces, visibleTraces, withChannels } from './arrangement';
import { cleanArrangement, loadArrangement, saveArrangement, STORAGE_KEY } from './storage';

const charts = (arr) => arr.charts.map((c) => `${c.id}:${c.traces.join('+')}`);

describe('the arrangement of the charts', () => {
  // Each row: steps from an arrangement that has seen channels 4711-1, 4711-2 and 99-1; the charts
  // after them, and the channels switched off.
  const start = () => withChannels(emptyArrangement(), ['99-1', '4711-1', '4711-2']);
  it.each([
    { name: 'every channel gets a chart, by serial then channel', steps: [], want: ['99-1:99-1', '4711-1:4711-1', '4711-2:4711-2'], off: [] },
    { name: 'a channel seen again gets no second chart', steps: [(a) => withChannels(a, ['4711-1'])], want: ['99-1:99-1', '4711-1:4711-1', '4711-2:4711-2'], off: [] },
    { name: 'a new channel goes in its place in the order', steps: [(a) => withChannels(a, ['4711-3', '500-1'])], want: ['99-1:99-1', '500-1:500-1', '4711-1:4711-1', '4711-2:4711-2', '4711-3:4711-3'], off: [] },
    { name: 'channels of two modules on one chart', steps: [(a) => addTrace(a, '99-1', '4711-2')], want: ['99-1:99-1+4711-2', '4711-1:4711-1', '4711-2:4711-2'], off: [] },
    {
      name: 'taking a channel off its last chart switches it off, and it does not come back by itself',
      steps: [(a) => removeChart(a, '4711-2'), (a) => withChannels(a, ['4711-2'])],
      want: ['99-1:99-1', '4711-1:4711-1'],
      off: ['4711-2'],
    },
    {
      name: 'taking a channel off a chart that has it twice leaves it on',
      steps: [(a) => addTrace(a, '99-1', '4711-2'), (a) => removeTrace(a, '99-1', '4711-2')],
      want: ['99-1:99-1', '4711-1:4711-1', '4711-2:4711-2'],
      off: [],
    },
    { name: 'the last trace taken off removes the chart', steps: [(a) => removeTrace(a, '99-1', '99-1')], want: ['4711-1:4711-1', '4711-2:4711-2'], off: ['99-1'] },
    {
      name: 'ticking a channel that is on no chart gives it a new one',
      steps: [(a) => removeChart(a, '4711-1'), (a) => setChannel(a, '4711-1', true)],
      want: ['99-1:99-1', '4711-1:4711-1', '4711-2:4711-2'],
      off: [],
    },
    { name: 'unticking keeps the chart, off', steps: [(a) => setChannel(a, '99-1', false)], want: ['99-1:99-1', '4711-1:4711-1', '4711-2:4711-2'], off: ['99-1'] },
    {
      name: 'a chart id is never given twice',
      steps: [(a) => addTrace(a, '4711-1', '99-1'), (a) => removeTrace(a, '99-1', '99-1'), (a) => setChannel(a, '99-1', true), (a) => removeTrace(a, '4711-1', '99-1'), (a) => setChannel(a, '99-1', true)],
      want: ['99-1:99-1', '4711-1:4711-1', '4711-2:4711-2'],
      off: [],
    },
    { name: 'forgetting a module takes its traces off every chart', steps: [(a) => addTrace(a, '99-1', '4711-2'), (a) => forget(a, 4711)], want: ['99-1:99-1'], off: [] },
  ])('$name', ({ steps, want, off }) => {
    const arr = steps.reduce((a, step) => step(a), start());
    expect(charts(arr)).toEqual(want);
    expect(Object.keys(arr.off)).toEqual(off);
  });

  it('a device switched off hides its traces, not the others on the same chart', () => {
    const arr = setDevice(addTrace(start(), '99-1', '4711-2'), '4711', false);
    expect(arr.charts.map((c) => visibleTraces(arr, c))).toEqual([['99-1'], [], []]);
  });

  it('layouts are kept per grid width; a tile not shown keeps its place', () => {
    let arr = setLayout(start(), 'lg', [{ i: '99-1', x: 0, y: 0, w: 2, h: 1 }, { i: '4711-1', x: 2, y: 0, w: 2, h: 2 }]);
    arr = setLayout(arr, 'sm', [{ i: '99-1', x: 0, y: 0, w: 1, h: 1 }]);
    arr = setLayout(arr, 'lg', [{ i: '99-1', x: 0, y: 0, w: 2, h: 1 }]);
    expect(arr.layouts.lg).toEqual({ '99-1': { x: 0, y: 0, w: 2, h: 1 }, '4711-1': { x: 2, y: 0, w: 2, h: 2 } });
    expect(arr.layouts.sm).toEqual({ '99-1': { x: 0, y: 0, w: 1, h: 1 } });
    // Nothing changed: the same arrangement, so nothing is stored again.
    expect(setLayout(arr, 'lg', [{ i: '99-1', x: 0, y: 0, w: 2, h: 1 }])).toBe(arr);
  });

  it('the names of modules on charts are remembered, others not', () => {
    const dev = (name) => ({ Name: name, Channels: { 1: { Name: 'T', Unit: '°C', Fmt: '%0.1f', plot: true } } });
    const arr = remember(start(), { 99: dev('Ninety-nine'), 5: dev('Five') });
    expect(arr.known).toEqual({ 99: { Name: 'Ninety-nine', Channels: { 1: { Name: 'T', Unit: '°C', Fmt: '%0.1f' } } } });
    expect(remember(arr, { 99: dev('Ninety-nine') })).toBe(arr);
  });
});

describe('tilePlaces', () => {
  const ys = (placed) => Object.fromEntries(Object.entries(placed).map(([k, p]) => [k, p.y]));
  it('new tiles stack full width in order; tiles laid out stay', () => {
    expect(tilePlaces(['a', 'b'], {}, new Set(), 4)).toEqual({ a: { x: 0, y: 0, w: 4, h: 1 }, b: { x: 0, y: 1, w: 4, h: 1 } });
    const places = { a: { x: 0, y: 3, w: 2, h: 1 }, b: { x: 2, y: 3, w: 2, h: 2 } };
    expect(tilePlaces(['a', 'b'], places, new Set(['a', 'b']), 4)).toEqual(places);
  });
  // Device 1's tiles were hidden, device 2's moved up; device 1 comes back with the size the user
  // gave its first tile, ahead of device 2's, together.
  it('tiles coming back go together, at their size, ahead of the next ones', () => {
    const places = { '2-1': { x: 0, y: 0, w: 4, h: 1 }, '2-2': { x: 0, y: 1, w: 4, h: 1 }, '1-1': { x: 0, y: 0, w: 2, h: 2 }, '1-2': { x: 0, y: 2, w: 4, h: 1 } };
    const placed = tilePlaces(['1-1', '1-2', '2-1', '2-2'], places, new Set(['2-1', '2-2']), 4);
    expect(ys(placed)).toEqual({ '1-1': 0, '1-2': 2, '2-1': 3, '2-2': 4 });
    expect(placed['1-1']).toMatchObject({ w: 2, h: 2 });
  });
  it('a tile wider than the grid is narrowed to it', () => {
    expect(tilePlaces(['a'], { a: { x: 2, y: 0, w: 4, h: 1 } }, new Set(), 2).a).toEqual({ x: 0, y: 0, w: 2, h: 1 });
  });
});

describe('storage', () => {
  const memory = () => {
    const m = new Map();
    return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), m };
  };
  it('keeps an arrangement across a save and a load', () => {
    const store = memory();
    const arr = setLayout(setDevice(addTrace(withChannels(emptyArrangement(), ['1-1', '2-1']), '1-1', '2-1'), '2', false), 'md', [{ i: '1-1', x: 1, y: 0, w: 1, h: 2 }]);
    saveArrangement(store, arr);
    expect(loadArrangement(store)).toEqual(arr);
  });
  it.each([
    ['nothing stored', null],
    ['not JSON', '{'],
    ['another shape', '[1,2]'],
    ['bad entries', JSON.stringify({ charts: [{ id: 'a', traces: ['x', 7] }, { id: 5 }], layouts: { lg: { a: { x: -1 } } }, off: { '<b>': true }, known: { 12: 'x' } })],
  ])('a stored value that is not an arrangement gives the default: %s', (name, text) => {
    const store = memory();
    if (text !== null) store.setItem(STORAGE_KEY, text);
    expect(loadArrangement(store)).toEqual(emptyArrangement());
  });
  it('keeps the good parts of a partly broken value', () => {
    const arr = cleanArrangement({ charts: [{ id: 'c', traces: ['1-1', 'bad', '1-1'] }], layouts: { lg: { c: { x: 0, y: 0, w: 1, h: 1 }, gone: { x: 0, y: 0, w: 1, h: 1 } } } });
    expect(arr.charts).toEqual([{ id: 'c', traces: ['1-1'] }]);
    expect(arr.layouts.lg).toEqual({ c: { x: 0, y: 0, w: 1, h: 1 } });
  });
  it('a storage that refuses to write leaves the page working', () => {
    expect(() => saveArrangement({ setItem: () => { throw new Error('quota'); } }, emptyArrangement())).not.toThrow();
  });
});

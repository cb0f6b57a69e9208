import { describe, expect, it } from 'vitest';
import { NEW_TILE, plottedChannels, tilePlaces } from './tiles';

const device = (plot, channels) => ({
  plot,
  Channels: Object.fromEntries(Object.entries(channels).map(([c, p]) => [c, { plot: p }])),
});

describe('plottedChannels', () => {
  it('lists ticked channels of ticked devices by serial, then channel number', () => {
    const list = { 990002: device(true, { 1: true, 2: false, 10: true }), 815: device(true, { 2: true, 1: true }), 7: device(false, { 1: true }) };
    expect(plottedChannels(list).map((t) => t.key)).toEqual(['815-1', '815-2', '990002-1', '990002-10']);
  });
});

describe('tilePlaces', () => {
  const tiles = (...keys) => keys.map((key) => ({ key }));
  const ys = (placed) => Object.fromEntries(Object.entries(placed).map(([k, p]) => [k, p.y]));
  const stack = (...keys) => Object.fromEntries(keys.map((k, i) => [k, { ...NEW_TILE, y: i }]));

  it('new tiles stack in list order', () => {
    expect(ys(tilePlaces(tiles('a', 'b', 'c'), {}, new Set()))).toEqual({ a: 0, b: 1, c: 2 });
  });

  it('tiles laid out now stay where they are', () => {
    const places = { a: { x: 0, y: 3, w: 2, h: 1 }, b: { x: 2, y: 3, w: 2, h: 2 } };
    const placed = tilePlaces(tiles('a', 'b'), places, new Set(['a', 'b']));
    expect(placed).toEqual(places);
  });

  // Device 1 left, device 2's tiles moved up into its rows; device 1 comes back with the size the
  // user gave its first tile. Its tiles go back ahead of device 2's, together, not interleaved.
  it('a device coming back gets its tiles back together, at their size, ahead of the next ones', () => {
    const places = { ...stack('2-1', '2-2'), '1-1': { x: 0, y: 0, w: 2, h: 2 }, '1-2': { ...NEW_TILE, y: 2 } };
    const placed = tilePlaces(tiles('1-1', '1-2', '2-1', '2-2'), places, new Set(['2-1', '2-2']));
    expect(ys(placed)).toEqual({ '1-1': 0, '1-2': 2, '2-1': 3, '2-2': 4 });
    expect(placed['1-1']).toMatchObject({ w: 2, h: 2 });
  });

  it('a new device goes between its neighbours in the list', () => {
    const placed = tilePlaces(tiles('a-1', 'b-1', 'b-2', 'c-1'), stack('a-1', 'c-1'), new Set(['a-1', 'c-1']));
    expect(ys(placed)).toEqual({ 'a-1': 0, 'b-1': 1, 'b-2': 2, 'c-1': 3 });
  });
});

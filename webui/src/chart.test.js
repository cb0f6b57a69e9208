import { describe, expect, it } from 'vitest';
import { MIN_TIME_SPAN_MS, freshRange, showMarkers, valueAxis } from './chart';

describe('markers', () => {
  // A tile of about 1000 px: markers for the default history, the line alone for long ones.
  it.each([
    [1, 50, true],
    [180, 1000, true],
    [333, 1000, true],
    [334, 1000, false],
    [1200, 1000, false],
    [1200, 4000, true],
    [0, 0, true],
  ])('%i points in %i px -> %s', (points, width, want) => expect(showMarkers(points, width)).toBe(want));
});

describe('freshRange', () => {
  const t0 = Date.UTC(2021, 6, 13, 17, 19, 0);
  it.each([
    ['one point', [t0], [t0 - 1000, t0 + MIN_TIME_SPAN_MS - 1000]],
    ['a few seconds, a gap and a point that is no number', [t0, null, t0 + 3000], [t0 - 1000, t0 + MIN_TIME_SPAN_MS - 1000]],
    ['long enough for the chart to follow the data', [t0, t0 + MIN_TIME_SPAN_MS], undefined],
    ['no point', [], undefined],
  ])('%s', (name, x, want) => expect(freshRange(x)).toEqual(want));
});

describe('valueAxis', () => {
  it.each([
    ['%0.1e', 'e'],
    ['%g', 'e'],
    ['%0.2f', 'none'],
    ['%d', 'none'],
    ['', 'none'],
  ])('%s -> exponents %s', (fmt, want) => expect(valueAxis(fmt).exponentformat).toBe(want));
});

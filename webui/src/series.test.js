import { describe, expect, it } from 'vitest';
import { appendGap, lastTime, shownFrom } from './series';

const series = (...xs) => ({ x: [...xs], y: xs.map((x) => (x === null ? null : 1)), rev: 0 });

describe('gaps', () => {
  it.each([
    { name: 'after a sample', s: series('a'), added: true, x: ['a', null] },
    { name: 'not in an empty series', s: series(), added: false, x: [] },
    { name: 'not twice in a row', s: series('a', null), added: false, x: ['a', null] },
  ])('$name', ({ s, added, x }) => {
    expect(appendGap(s)).toBe(added);
    expect(s.x).toEqual(x);
    expect(s.y.length).toBe(x.length);
  });

  it.each([
    [series('a', 'b', null), 'b'],
    [series(null), undefined],
    [series(), undefined],
  ])('lastTime %#', (s, want) => expect(lastTime(s)).toBe(want));
});

describe('shownFrom counts samples, not gaps', () => {
  it.each([
    { s: series('a', 'b', 'c', 'd'), count: 2, want: 2 },
    { s: series('a', 'b', null, 'c', 'd'), count: 3, want: 1 },
    { s: series('a', 'b'), count: 60, want: 0 },
    { s: series(), count: 60, want: 0 },
  ])('$count of $s.x', ({ s, count, want }) => expect(shownFrom(s, count)).toBe(want));
});

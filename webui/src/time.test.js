// Run with TZ=Europe/Berlin (see package.json): the clocks go back on 2026-10-25 at 03:00 CEST and
// forward on 2026-03-29 at 02:00 CET.
import { describe, expect, it } from 'vitest';
import { dateTimeText, parseTime, recordingTime, timeTicks } from './time';

describe('parseTime', () => {
  it.each([
    ['2021-07-13T17:19:29.123456789+02:00', Date.parse('2021-07-13T15:19:29.123Z')],
    ['2021-07-13T17:19:29-05:30', Date.parse('2021-07-13T22:49:29Z')],
    ['2021-07-13T15:19:29.5Z', Date.parse('2021-07-13T15:19:29.500Z')],
    ['2021-07-13t15:19:29.05+0000', Date.parse('2021-07-13T15:19:29.050Z')],
    // No zone: local time (CEST here).
    ['2021-07-13 17:19', Date.parse('2021-07-13T15:19:00Z')],
    ['not a time', null],
    [1626189569000, null],
  ])('%s', (text, want) => expect(parseTime(text)).toBe(want));
});

describe('recordingTime', () => {
  it.each([
    [Date.parse('2026-12-16T08:15:02.123Z'), '2026-12-16T09:15:02.123+01:00'],
    [Date.parse('2026-07-01T22:00:00Z'), '2026-07-02T00:00:00.000+02:00'],
    // The repeated hour in autumn: the same wall-clock time, told apart by its offset.
    [Date.parse('2026-10-25T00:30:00Z'), '2026-10-25T02:30:00.000+02:00'],
    [Date.parse('2026-10-25T01:30:00Z'), '2026-10-25T02:30:00.000+01:00'],
  ])('%s -> %s', (ms, want) => {
    expect(recordingTime(ms)).toBe(want);
    expect(parseTime(want)).toBe(ms);
  });

  it('dateTimeText is local', () => expect(dateTimeText(Date.parse('2026-12-16T08:15:02.123Z'), true)).toBe('2026-12-16 09:15:02.123'));
});

describe('timeTicks', () => {
  const at = (iso) => Date.parse(iso);
  it.each([
    {
      name: 'seconds of a fresh chart',
      from: at('2026-12-16T08:15:01Z'), to: at('2026-12-16T08:15:11Z'), px: 500,
      want: ['09:15:02', '09:15:04', '09:15:06', '09:15:08', '09:15:10'],
    },
    {
      name: 'an hour, with the date at midnight',
      from: at('2026-12-16T22:30:00Z'), to: at('2026-12-17T00:30:00Z'), px: 400,
      want: ['Dec 17', '00:30', '01:00', '01:30'],
    },
    {
      name: 'autumn night in hours: the repeated hour is labelled with its offset',
      from: at('2026-10-24T22:00:00Z'), to: at('2026-10-25T03:00:00Z'), px: 600,
      want: ['01:00', '02:00', '02:00 +01:00', '03:00', '04:00'],
    },
    {
      name: 'spring day in 6 hours: local 06:00 is five real hours after midnight',
      from: at('2026-03-28T22:00:00Z'), to: at('2026-03-29T23:00:00Z'), px: 450,
      want: ['06:00 +02:00', '12:00', '18:00', 'Mar 30'],
    },
    {
      name: 'a month in weeks',
      from: at('2026-11-16T00:00:00Z'), to: at('2026-12-16T00:00:00Z'), px: 300,
      want: ['Nov 23', 'Nov 30', 'Dec 7', 'Dec 14'].filter((_, i) => i % 2 === 1),
    },
    {
      name: 'a year in months',
      from: at('2026-01-01T00:00:00Z'), to: at('2026-12-31T00:00:00Z'), px: 600,
      want: ['Apr 2026', 'Jul 2026', 'Oct 2026'],
    },
  ])('$name', ({ from, to, px, want }) => {
    const { vals, texts } = timeTicks(from, to, px);
    expect(texts).toEqual(want);
    expect(vals.every((v, i) => v >= from && v <= to && (i === 0 || v > vals[i - 1]))).toBe(true);
  });

  it('no label repeats and labels do not crowd', () => {
    for (const span of [5e3, 6e4, 36e5, 864e5, 30 * 864e5, 400 * 864e5]) {
      const from = Date.parse('2026-10-20T00:00:00Z');
      const { texts } = timeTicks(from, from + span, 800);
      expect(texts.length).toBeGreaterThanOrEqual(2);
      expect(texts.length).toBeLessThanOrEqual(800 / 60);
      expect(new Set(texts).size).toBe(texts.length);
    }
  });
});

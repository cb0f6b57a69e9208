import { describe, expect, it } from 'vitest';
import { axisFormat, csvFileName, formatValue, plotTime, seriesCsv, titleText } from './format';

describe('formatValue', () => {
  it.each([
    ['%0.2f', '°C', 21.456, '21.46°C'],
    ['%0.2f', '°C', 0, '0.00°C'],
    ['%0.1e', 'Pa', 101325, '1.0e+5Pa'],
    ['%g', 'V', 0.5, '0.5V'],
    ['%d', '', -3, '-3'],
    ['%0.2f', '°C', undefined, '°C'],
    ['%0.2f', undefined, undefined, ''],
    ['', 'V', 3, 'V'],
  ])('%s %s %s -> %s', (fmt, unit, value, want) => {
    expect(formatValue(fmt, unit, value)).toBe(want);
  });
});

describe('chart helpers', () => {
  it.each([
    ['%0.2f', '0.2f'],
    ['%0.1e', '0.1e'],
    ['%g', 'g'],
    ['%5.1f%%', '5.1f%%'],
    ['', ''],
  ])('axisFormat(%s) = %s', (fmt, want) => expect(axisFormat(fmt)).toBe(want));

  // The wall-clock time in the text, read as if it were UTC, whatever the zone suffix says.
  it.each([
    ['2021-07-13T17:19:29.123456789+02:00', Date.parse('2021-07-13T17:19:29.123Z')],
    ['2021-07-13T17:19:29-05:30', Date.parse('2021-07-13T17:19:29Z')],
    ['2021-07-13T15:19:29.5Z', Date.parse('2021-07-13T15:19:29.500Z')],
    ['2021-07-13t15:19:29.05', Date.parse('2021-07-13T15:19:29.050Z')],
    ['2021-12-31 23:59', Date.parse('2021-12-31T23:59:00Z')],
    ['not a time', 'not a time'],
    [1626189569000, 1626189569000],
  ])('plotTime(%s) = %s', (t, want) => expect(plotTime(t)).toBe(want));
});

describe('titleText', () => {
  it.each([
    ['Thermo', 'Thermo'],
    ['<b>bold</b> & <a href="javascript:x">', '&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href="javascript:x"&gt;'],
    ['&lt;', '&amp;lt;'],
    [undefined, ''],
  ])('%s', (name, want) => expect(titleText(name)).toBe(want));
});

describe('CSV export', () => {
  it('writes a header and one row per sample, times as received', () => {
    const csv = seriesCsv({ x: ['2021-07-13T17:19:29+02:00', '2021-07-13T17:19:30.5+02:00'], y: [0, 1.25], rev: 2 });
    expect(csv).toBe('time,value\n2021-07-13T17:19:29+02:00,0\n2021-07-13T17:19:30.5+02:00,1.25\n');
    expect(csvFileName(4711, '1')).toBe('4711-ch1.csv');
  });
});

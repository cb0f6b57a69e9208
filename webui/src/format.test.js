import { describe, expect, it } from 'vitest';
import { NO_VALUE, chartNumberFormat, csvFileName, formatValue, hoverTemplate, plotTime, seriesCsv, titleText } from './format';

describe('formatValue', () => {
  it.each([
    ['%0.2f', '°C', 21.456, '21.46 °C'],
    ['%0.2f', '°C', 0, '0.00 °C'],
    ['%0.1e', 'A', 0.0023, '2.3e-3 A'],
    ['%g', 'V', 0.5, '0.5 V'],
    ['%d', '', -3, '-3'],
    ['%0.2f', '°C', undefined, '°C'],
    ['%0.2f', undefined, undefined, ''],
    ['%0.2f', '°C', null, NO_VALUE],
    ['%0.2f', '°C', Infinity, NO_VALUE],
    ['', 'V', 3, '3 V'],
  ])('%s %s %s -> %s', (fmt, unit, value, want) => {
    expect(formatValue(fmt, unit, value)).toBe(want);
  });
});

describe('chart helpers', () => {
  it.each([
    ['%0.2f', '.2f'],
    ['%0.1e', '.1e'],
    ['%+.3E', '+.3e'],
    ['%g', 'g'],
    ['%5.1f%%', '.1f'],
    ['%.f', '.0f'],
    ['%d', '.0f'],
    ['%s', ''],
    ['', ''],
  ])('chartNumberFormat(%s) = %s', (fmt, want) => expect(chartNumberFormat(fmt)).toBe(want));

  // The unit is text in the hover label: no markup, and no "%{" that plotly would fill in.
  it.each([
    ['%0.1e', 'A', '%{x|%X}<br>%{y:.1e} A<extra></extra>'],
    ['%0.2f', '', '%{x|%X}<br>%{y:.2f}<extra></extra>'],
    ['%g', '%{y}<b>', '%{x|%X}<br>%{y:g} &#37;{y}&lt;b&gt;<extra></extra>'],
  ])('hoverTemplate(%s, %s)', (fmt, unit, want) => expect(hoverTemplate(fmt, unit)).toBe(want));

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

  it('leaves gaps out, writes no value for an invalid reading and starts where asked', () => {
    const series = { x: ['t0', 't1', null, 't2', 't3'], y: [1, 2, null, null, 4], rev: 4 };
    expect(seriesCsv(series, 1)).toBe('time,value\nt1,2\nt2,\nt3,4\n');
  });
});

// With TZ=Europe/Berlin (see package.json).
import { describe, expect, it } from 'vitest';
import { chartCsv, csvField, csvFileName, valueText } from './csv';
import { figuresOf } from './figures';

const at = (iso) => Date.parse(iso);
const thermo = { module: 'Thermo TH2', serial: '4711', channel: 'Temperature', unit: '°C' };

describe('CSV export', () => {
  it('writes a header naming module, channel and unit, the recordings\' times and values, CR LF', () => {
    const data = { kind: 'readings', x: [at('2026-12-16T08:15:02.123Z'), null, at('2026-12-16T08:15:03Z'), at('2026-12-16T08:15:04Z'), at('2026-12-16T08:15:05Z')], y: [21.5, null, NaN, Infinity, -Infinity] };
    expect(chartCsv([{ ...thermo, data }], null)).toBe(
      'time,Thermo TH2 [4711] Temperature [°C]\r\n' +
        '2026-12-16T09:15:02.123+01:00,21.5\r\n' +
        '2026-12-16T09:15:03.000+01:00,NaN\r\n' +
        '2026-12-16T09:15:04.000+01:00,inf\r\n' +
        '2026-12-16T09:15:05.000+01:00,-inf\r\n',
    );
  });

  it('several traces: one row per time, empty where a trace has no reading then', () => {
    const a = { kind: 'readings', x: [1000, 2000], y: [1, 2] };
    const b = { kind: 'readings', x: [2000, 3000], y: [20, 30] };
    const csv = chartCsv([{ ...thermo, data: a }, { module: 'Baro', serial: '9', channel: 'P', unit: '', data: b }], [1500, 3000]);
    expect(csv.split('\r\n').slice(0, -1).map((l) => l.replace(/^[^,]+/, 't'))).toEqual(['t,Thermo TH2 [4711] Temperature [°C],Baro [9] P', 't,2,20', 't,,30']);
  });

  it('buckets get their four columns', () => {
    const data = { kind: 'buckets', width: 1000, t: [0, 1000, 2000], min: [1, null, 3], max: [2, null, 5], mean: [1.5, null, 4], count: [2, 0, 3] };
    const lines = chartCsv([{ ...thermo, data }], null).split('\r\n');
    expect(lines[0]).toBe(['time', ...['min', 'max', 'mean', 'count'].map((f) => `Thermo TH2 [4711] Temperature [°C] ${f}`)].join(','));
    expect(lines.slice(1, -1).map((l) => l.split(',').slice(1).join(','))).toEqual(['1,2,1.5,2', '3,5,4,3']);
  });

  it.each([
    ['plain', 'plain'],
    ['a, b', '"a, b"'],
    ['say "hi"', '"say ""hi"""'],
    ['=HYPERLINK("x")', '"\'=HYPERLINK(""x"")"'],
    ['-5 V', "'-5 V"],
    ['bell\u0007\u001b[2J', 'bell\ufffd\ufffd[2J'],
  ])('field %j', (text, want) => expect(csvField(text)).toBe(want));

  it.each([
    [[thermo], 'Thermo TH2 4711 Temperature.csv'],
    [[thermo, { module: 'A/B', serial: '9', channel: 'x:y' }], 'Thermo TH2 4711 Temperature + A_B 9 x_y.csv'],
    [[{ module: '', serial: '7', channel: 'Channel 1' }], '7 Channel 1.csv'],
  ])('file name %#', (traces, want) => expect(csvFileName(traces)).toBe(want));

  it.each([
    [0.1, '0.1'],
    [1e-7, '1e-7'],
    [1e21, '1e+21'],
    [NaN, 'NaN'],
    [-Infinity, '-inf'],
  ])('value %s', (v, want) => expect(valueText(v)).toBe(want));
});

describe('figures of the part in view', () => {
  const readings = { kind: 'readings', x: [0, 1000, 2000, null, 3000, 4000], y: [5, NaN, 1, null, 3, 9] };
  it.each([
    { name: 'everything', range: null, want: { min: 1, max: 9, mean: 4.5, last: 9, count: 4 } },
    { name: 'a zoom', range: [500, 3500], want: { min: 1, max: 3, mean: 2, last: 3, count: 2 } },
    { name: 'nothing valid in view', range: [900, 1100], want: { count: 0 } },
  ])('readings: $name', ({ range, want }) => expect(figuresOf(readings, range)).toEqual(want));

  it('buckets: weighted mean, extremes of the buckets in view, last bucket\'s mean', () => {
    const data = { kind: 'buckets', width: 10, t: [0, 10, 20], min: [1, null, -4], max: [3, null, 8], mean: [2, null, 5], count: [1, 0, 3] };
    expect(figuresOf(data, null)).toEqual({ min: -4, max: 8, mean: (2 + 15) / 4, last: 5, count: 4 });
    expect(figuresOf(data, [0, 14])).toEqual({ min: 1, max: 3, mean: 2, last: 2, count: 1 });
  });
});

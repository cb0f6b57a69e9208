import { describe, expect, it } from 'vitest';
import { ALARM_COLOUR, MIN_TIME_SPAN_MS, buildFigure, eventRange, freshRange, liveRange, showMarkers, traceColour, unitAxes, valueAxis } from './chart';

describe('markers', () => {
  it.each([
    [1, 50, true],
    [180, 1000, true],
    [333, 1000, true],
    [334, 1000, false],
    [0, 0, true],
  ])('%i points in %i px -> %s', (points, width, want) => expect(showMarkers(points, width)).toBe(want));
});

describe('ranges', () => {
  const t0 = Date.UTC(2021, 6, 13, 17, 19, 0);
  it.each([
    ['one point', [t0], [t0 - 1000, t0 + MIN_TIME_SPAN_MS - 1000]],
    ['a few seconds, a gap', [t0, null, t0 + 3000], [t0 - 1000, t0 + MIN_TIME_SPAN_MS - 1000]],
    ['long enough for the chart to follow the data', [t0, t0 + MIN_TIME_SPAN_MS], undefined],
    ['no point', [], undefined],
  ])('freshRange: %s', (name, x, want) => expect(freshRange(x)).toEqual(want));

  it('the live range spans every trace', () => {
    const r = liveRange([{ kind: 'readings', x: [0, 20000], y: [1, 2] }, { kind: 'buckets', width: 1000, t: [30000], min: [1], max: [1], mean: [1], count: [1] }, null]);
    expect(r[0]).toBeLessThan(0);
    expect(r[1]).toBeGreaterThan(31000);
  });

  it.each([
    [{ 'xaxis.range[0]': 5, 'xaxis.range[1]': 9 }, 'xaxis', [5, 9]],
    [{ 'xaxis.autorange': true }, 'xaxis', null],
    [{ 'yaxis2.range': [1, 2] }, 'yaxis2', [1, 2]],
    [{ dragmode: 'pan' }, 'xaxis', undefined],
  ])('eventRange %#', (event, axis, want) => expect(eventRange(event, axis)).toEqual(want));
});

describe('valueAxis', () => {
  it.each([
    ['%0.1e', 'e'],
    ['%g', 'e'],
    ['%0.2f', 'none'],
    ['', 'none'],
  ])('%s -> exponents %s', (fmt, want) => expect(valueAxis(fmt).exponentformat).toBe(want));
});

describe('buildFigure', () => {
  const readings = (y) => ({ kind: 'readings', x: y.map((_, i) => 1e12 + i * 1000), y });
  const trace = (unit, y, i = 0) => ({ name: `t${i}`, unit, fmt: '%0.1f', colour: traceColour(i), data: readings(y) });
  const size = { width: 600, height: 200 };

  it('units share an axis; a second unit gets the right one', () => {
    expect(unitAxes(['°C', '%', '°C'])).toEqual({ '°C': 'y', '%': 'y2' });
    const fig = buildFigure({ traces: [trace('°C', [1, 2], 0), trace('%', [40, 50], 1), trace('°C', [3, 4], 2)], base: [1e12, 1e12 + 1000], size });
    expect(fig.data.map((d) => d.yaxis)).toEqual(['y', 'y2', 'y']);
    expect(fig.data.map((d) => d.line.color)).toEqual([traceColour(0), traceColour(1), traceColour(2)]);
    expect(fig.layout.yaxis2).toMatchObject({ overlaying: 'y', side: 'right' });
    expect(fig.layout.yaxis.range[0]).toBeLessThan(1);
    expect(fig.layout.yaxis.range[1]).toBeGreaterThan(4);
    expect(fig.layout.yaxis2.range[1]).toBeGreaterThan(50);
  });

  it('a chart with no valid value invents no scale and no zero line, and says so', () => {
    const fig = buildFigure({ traces: [trace('V', [NaN, Infinity])], base: [1e12, 1e12 + 1000], size });
    expect(fig.layout.yaxis).toMatchObject({ showticklabels: false, zeroline: false, showgrid: false });
    expect(fig.layout.annotations.map((a) => a.text)).toEqual(['No valid value']);
    expect(buildFigure({ traces: [trace('V', [])], base: [0, 1], size }).layout.annotations[0].text).toBe('No reading');
  });

  it('a zoom holds its x range and fits the values in view', () => {
    const fig = buildFigure({ traces: [trace('V', [1, 100, 2, 3])], view: { x: [1e12 + 1500, 1e12 + 3000] }, base: [1e12, 1e12 + 3000], size });
    expect(fig.layout.xaxis.range).toEqual([1e12 + 1500, 1e12 + 3000]);
    expect(fig.layout.xaxis.autorange).toBe(false);
    expect(fig.layout.yaxis.range[1]).toBeLessThan(10);
  });

  it('buckets are drawn as a band and a mean; a lone bucket stays a line', () => {
    const data = { kind: 'buckets', width: 10, t: [0, 10, 20, 30], min: [1, 2, null, 9], max: [3, 4, null, 9], mean: [2, 3, null, 9], count: [2, 2, 0, 1] };
    const fig = buildFigure({ traces: [{ name: 'b', unit: 'V', fmt: '', colour: '#000000', data }], base: [0, 40], size });
    expect(fig.data[0].fill).toBe('toself');
    expect(fig.data[0].x).toEqual([5, 15, 15, 5, null, 35, 35, null]);
    expect(fig.data[0].y).toEqual([3, 4, 2, 1, null, 9, 9, null]);
    expect(fig.data[1].y).toEqual([2, 3, null, 9]);
    expect(fig.hover).toEqual([null, { trace: 0, kind: 'buckets' }]);
  });

  describe('alarm marks', () => {
    const t0 = 1e12;
    const limit = (value, active = false) => ({ op: '>', limit: value, active, gone: false, rules: [`x>${value}`] });
    const marked = (unit, y, i, limits, periods = []) => ({ ...trace(unit, y, i), marks: { limits, periods } });
    const lines = (fig) => fig.layout.shapes.filter((s) => s.type === 'line');
    const shades = (fig) => fig.layout.shapes.filter((s) => s.type === 'rect');

    it("a limit is a line across the chart on its trace's axis, the right one for the second unit", () => {
      const fig = buildFigure({
        traces: [marked('%', [40, 50], 0, [limit(60)]), marked('°C', [20, 21], 1, [limit(30, true)]), marked('%', [41, 42], 2, [])],
        base: [t0, t0 + 1000],
        size,
      });
      expect(lines(fig).map((s) => [s.yref, s.y0, s.y1, s.xref, s.x0, s.x1])).toEqual([
        ['y', 60, 60, 'paper', 0, 1],
        ['y2', 30, 30, 'paper', 0, 1],
      ]);
      // Not crossed now: the trace's colour; active: the alarm's red.
      expect(lines(fig).map((s) => s.line.color)).toEqual([traceColour(0), ALARM_COLOUR]);
      // The limits are in view, beside the values.
      expect(fig.layout.yaxis.range[1]).toBeGreaterThan(60);
      expect(fig.layout.yaxis2.range[1]).toBeGreaterThan(30);
      expect(fig.layout.annotations.map((a) => [a.text, a.yref, a.y])).toEqual([
        ['t0 > 60', 'y', 60],
        ['t1 > 30', 'y2', 30],
      ]);
    });

    it('the times an alarm was active are shaded, cut to the range; one still active reaches its end', () => {
      const periods = [
        { from: t0 - 5000, to: t0 + 200 },
        { from: t0 + 400, to: t0 + 500 },
        { from: t0 + 2000, to: t0 + 3000 },
        { from: t0 + 800, to: null },
      ];
      const fig = buildFigure({ traces: [marked('V', [1, 2], 0, [limit(1.5)], periods)], base: [t0, t0 + 1000], size });
      expect(shades(fig).map((s) => [s.x0, s.x1, s.yref, s.y0, s.y1, s.layer])).toEqual([
        [t0, t0 + 200, 'paper', 0, 1, 'below'],
        [t0 + 400, t0 + 500, 'paper', 0, 1, 'below'],
        [t0 + 800, t0 + 1000, 'paper', 0, 1, 'below'],
      ]);
    });

    it("a user's zoom of the values is kept even with a limit outside it; an axis with nothing valid draws no limit", () => {
      const zoomed = buildFigure({ traces: [marked('V', [1, 2], 0, [limit(100)])], view: { y: [0, 3] }, base: [t0, t0 + 1000], size });
      expect(zoomed.layout.yaxis.range).toEqual([0, 3]);
      expect(lines(zoomed)).toHaveLength(1);
      const empty = buildFigure({ traces: [marked('V', [NaN], 0, [limit(100)])], base: [t0, t0 + 1000], size });
      expect(empty.layout.shapes).toEqual([]);
      expect(empty.layout.annotations.map((a) => a.text)).toEqual(['No valid value']);
    });

    it('a chart without alarms has no shapes', () => {
      expect(buildFigure({ traces: [trace('V', [1])], base: [t0, t0 + 1000], size }).layout.shapes).toEqual([]);
    });
  });
});

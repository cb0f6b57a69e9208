// The figure of one channel's chart, apart from the component that draws it: the trace and the
// layout plotly gets, and the rule that decides when points get a marker.
import { ACCENT } from './theme';
import { hoverTemplate } from './format';

// Points get a marker while they lie at least this many pixels apart on average, and the line
// alone draws them beyond that. Markers packed closer merge into a band of the line's colour that
// shows no more than the line does, and each costs the browser an element to lay out and paint on
// every redraw (1200 of them per chart with a long history).
export const MARKER_SPACING_PX = 3;

export const showMarkers = (points, widthPx) => points <= 1 || widthPx / points >= MARKER_SPACING_PX;

// Time-axis labels fit the tick step, so no two ticks carry the same label: fractions of a second
// when ticks come closer than a second (a fresh chart), the date when they are hours or days apart.
const HOUR = 3600 * 1000;
const DAY = 24 * HOUR;
export const TIME_TICK_FORMATS = [
  { dtickrange: [null, 999], value: '%H:%M:%S.%L' },
  { dtickrange: [1000, 2 * HOUR], value: '%X' },
  { dtickrange: [2 * HOUR + 1, DAY - 1], value: '%b %d %H:%M' },
  { dtickrange: [DAY, null], value: '%b %d' },
];

// A chart with its first few points shows at least this much time, starting a second before its
// first point: left to itself plotly would spread one point over a few milliseconds, with every tick
// label the same second. Beyond that span the axis follows the data.
export const MIN_TIME_SPAN_MS = 10000;

// x: the points' times in plotly's date numbers (null for gaps). The fixed x range of a fresh
// chart, or undefined when the data spans enough time for plotly's own range.
export function freshRange(x) {
  let first = null;
  let last = null;
  for (const t of x) {
    if (typeof t !== 'number') continue;
    if (first === null) first = t;
    last = t;
  }
  if (first === null || last - first >= MIN_TIME_SPAN_MS - 1000) return undefined;
  return [first - 1000, first + MIN_TIME_SPAN_MS - 1000];
}

// Both axes: ticklabeloverflow "allow". plotly would otherwise measure every tick label on every
// redraw to hide one that reaches past the chart's edge; the margins leave the labels room, and the
// measuring forced a layout of the page per label, the largest single cost of a redraw.
//
// y-axis labels: plotly chooses the ticks and rounds each label to the tick step, so labels never
// repeat (the channel's own precision did: "1.0e+3" twice on a pressure axis). A channel shown in
// exponent notation keeps exponents on its axis; one shown in fixed notation gets plain numbers.
export function valueAxis(fmt) {
  const exponent = /%[-+ 0#]*\d*(?:\.\d*)?[eEgG]/.test(fmt || '');
  return { type: 'linear', exponentformat: exponent ? 'e' : 'none', showexponent: 'all', ticklabeloverflow: 'allow' };
}

// x, y: the points to draw (x in plotly's date numbers, null entries break the line).
export function chartTrace({ x, y, markers, cha }) {
  return {
    type: 'scatter',
    mode: markers ? 'lines+markers' : 'lines',
    marker: { color: ACCENT },
    line: { color: ACCENT },
    // A null value is a gap, never a line across it.
    connectgaps: false,
    hovertemplate: hoverTemplate(cha.Fmt, cha.Unit),
    x,
    y,
  };
}

// uirevision stays the same for the chart's whole life, so a zoom or pan the user made holds while
// new points come in; a double click returns to the live range. datarevision changes with every
// new figure and makes plotly take the new points.
// xRange: a fixed x range (see freshRange), or undefined for plotly's own.
export function chartLayout({ cha, uirevision, datarevision, xRange }) {
  return {
    autosize: true,
    showlegend: false,
    // The title sits above the chart in the page itself; the top margin leaves room for plotly's
    // tool bar, so it covers neither the title nor the points.
    margin: { r: 30, t: 28, b: 30 },
    // autorange always stated: left out, plotly would take it over from the figure before (false
    // while a fresh chart had its fixed range) and show its empty default year.
    xaxis: {
      type: 'date',
      tickformat: '%X',
      tickformatstops: TIME_TICK_FORMATS,
      ticklabeloverflow: 'allow',
      ...(xRange ? { range: xRange, autorange: false } : { autorange: true }),
    },
    yaxis: valueAxis(cha.Fmt),
    separators: '.',
    datarevision,
    uirevision,
  };
}

// The figure of a chart, apart from the component that draws it: the traces and the layout plotly
// gets, the axes per unit, the ranges, and the rule that decides when points get a marker.
//
// The page decides every range itself and hands plotly explicit ones: the live range follows the
// data, a zoom the user made stays until a double click, whatever the chart's age, and the value
// axes fit what is in view. plotly's own memory of ranges (its "initial" range, its uirevision)
// plays no part.
import { ACCENT, ALARM } from './theme';
import { extentOf, inView } from './figures';
import { timeTicks } from './time';

// Points get a marker while they lie at least this many pixels apart on average, and the line
// alone draws them beyond that. Markers packed closer merge into a band of the line's colour that
// shows no more than the line does, and each costs the browser an element to lay out and paint on
// every redraw.
export const MARKER_SPACING_PX = 3;
export const showMarkers = (points, widthPx) => points <= 1 || widthPx / points >= MARKER_SPACING_PX;

// A chart with its first few points shows at least this much time, starting a second before its
// first point: left to itself the axis would spread one point over a few milliseconds. Beyond that
// span the axis follows the data.
export const MIN_TIME_SPAN_MS = 10000;

// Trace colours in order: the accent first, then colours far from it and from each other.
export const TRACE_COLOURS = [ACCENT, '#0033cc', '#2e7d32', '#8e24aa', '#00838f', '#c62828', '#6d4c41', '#ad1457', '#455a64', '#827717'];
export const traceColour = (i) => TRACE_COLOURS[i % TRACE_COLOURS.length];

// A chart shows at most two units: one on the axis at the left, one on the axis at the right.
export const MAX_UNITS = 2;

// Margins around the drawing area; the top leaves room for plotly's tool bar.
const MARGIN = { l: 60, r: 20, t: 28, b: 24 };
const MARGIN_RIGHT_AXIS = 60;

// x: the points' times (null for gaps). The fixed x range of a fresh chart, or undefined when the
// data spans enough time.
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

// plotly chooses the value ticks and rounds each label to the tick step, so labels never repeat. A
// channel shown in exponent notation keeps exponents on its axis; one in fixed notation gets plain
// numbers. ticklabeloverflow "allow": plotly would otherwise measure every label on every redraw.
export function valueAxis(fmt) {
  const exponent = /%[-+ 0#]*\d*(?:\.\d*)?[eEgG]/.test(fmt || '');
  return { type: 'linear', exponentformat: exponent ? 'e' : 'none', showexponent: 'all', ticklabeloverflow: 'allow' };
}

// units: the traces' units in order -> unit -> axis name ("y" at the left, "y2" at the right).
// Units beyond the second share the right axis; the page refuses to add them (see MAX_UNITS).
export function unitAxes(units) {
  const axes = {};
  for (const u of units) {
    if (u in axes) continue;
    axes[u] = Object.keys(axes).length === 0 ? 'y' : 'y2';
  }
  return axes;
}

// The live range: every trace's data, at least MIN_TIME_SPAN_MS for a fresh chart.
export function liveRange(datas) {
  let first = null;
  let last = null;
  for (const d of datas) {
    const e = extentOf(d);
    if (!e) continue;
    if (first === null || e[0] < first) first = e[0];
    if (last === null || e[1] > last) last = e[1];
  }
  if (first === null) return null;
  if (last - first < MIN_TIME_SPAN_MS - 1000) return [first - 1000, first + MIN_TIME_SPAN_MS - 1000];
  const pad = (last - first) * 0.01;
  return [first - pad, last + pad];
}

const rgba = (hex, alpha) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
};

// The band of a trace drawn as buckets: per run of buckets with readings, a closed outline along
// the maxima and back along the minima, runs apart at a null. A run of one bucket is a vertical
// line, so a single reading far off the rest stays visible at any range.
function bandOf(data) {
  const x = [];
  const y = [];
  const half = data.width / 2;
  let run = [];
  const close = () => {
    if (run.length === 0) return;
    for (const i of run) {
      x.push(data.t[i] + half);
      y.push(data.max[i]);
    }
    for (let k = run.length - 1; k >= 0; k--) {
      x.push(data.t[run[k]] + half);
      y.push(data.min[run[k]]);
    }
    x.push(null);
    y.push(null);
    run = [];
  };
  for (let i = 0; i < data.t.length; i++) {
    if (data.count[i] > 0 && data.min[i] !== null) run.push(i);
    else close();
  }
  close();
  return { x, y };
}

function countInView(data, range) {
  let n = 0;
  for (const t of data.x) if (inView(t, range)) n += 1;
  return n;
}

// The value range of an axis over the part in view; null when nothing valid is in view. The
// alarm limits of the axis' channels (`limits`) are part of it while there is anything to show, so
// that the user sees how far the values are from them.
function valueRange(parts, range, limits = []) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const data of parts) {
    if (data.kind === 'buckets') {
      const half = data.width / 2;
      for (let i = 0; i < data.t.length; i++) {
        if (!data.count[i] || !inView(data.t[i] + half, range)) continue;
        if (data.min[i] < lo) lo = data.min[i];
        if (data.max[i] > hi) hi = data.max[i];
      }
    } else {
      for (let i = 0; i < data.x.length; i++) {
        const v = data.y[i];
        if (!inView(data.x[i], range) || typeof v !== 'number' || !Number.isFinite(v)) continue;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
    }
  }
  if (lo === Infinity) return null;
  for (const l of limits) {
    if (l < lo) lo = l;
    if (l > hi) hi = l;
  }
  const pad = hi > lo ? (hi - lo) * 0.06 : Math.abs(hi) > 0 ? Math.abs(hi) * 0.05 : 1;
  return [lo - pad, hi + pad];
}

const hasReadings = (parts, range) =>
  parts.some((d) => (d.kind === 'buckets' ? d.t.some((t, i) => d.count[i] > 0) : d.x.some((t) => inView(t, range))));

// The colours of the alarm marks: the limit of an active alarm and the shading of the time it was
// active in the theme's error red; a limit not crossed now in its trace's colour.
export const ALARM_COLOUR = ALARM;
const ALARM_SHADE = 'rgba(211, 47, 47, 0.13)';

// The shapes and labels of the alarms of the traces on their axes: per trace, a dashed line at
// each limit across the whole chart, labelled at its right end with the condition; and the times
// the channel had an active alarm, shaded over the chart's height within the x range.
function alarmMarks(traces, axes, xRange, ranged, several) {
  const shapes = [];
  const annotations = [];
  for (const trace of traces) {
    const marks = trace.marks;
    if (!marks) continue;
    const yref = axes[trace.unit || ''];
    if (ranged[yref]) {
      for (const l of marks.limits) {
        const colour = l.active ? ALARM_COLOUR : trace.colour;
        shapes.push({
          type: 'line',
          xref: 'paper',
          x0: 0,
          x1: 1,
          yref,
          y0: l.limit,
          y1: l.limit,
          line: { color: colour, width: l.active ? 2 : 1.5, dash: 'dash' },
          layer: 'above',
        });
        annotations.push({
          text: `${several ? `${trace.name} ` : ''}${l.op} ${l.limit}`,
          xref: 'paper',
          x: yref === 'y2' ? 0 : 1,
          xanchor: yref === 'y2' ? 'left' : 'right',
          yref,
          y: l.limit,
          yanchor: 'bottom',
          showarrow: false,
          font: { size: 10, color: colour },
        });
      }
    }
    for (const p of marks.periods) {
      const x0 = Math.max(p.from, xRange[0]);
      const x1 = p.to === null ? xRange[1] : Math.min(p.to, xRange[1]);
      if (!(x1 > x0)) continue;
      shapes.push({ type: 'rect', xref: 'x', x0, x1, yref: 'paper', y0: 0, y1: 1, fillcolor: ALARM_SHADE, line: { width: 0 }, layer: 'below' });
    }
  }
  return { shapes, annotations };
}

// traces: [{ name, unit, fmt, colour, gone, data, marks }] in legend order; marks (alarms.js
// traceMarks): the limits of the channel's alarm rules and the times it had an active alarm.
// view: { x, y, y2 }, each null (follow the data or the chosen range) or [from, to] the user chose.
// base: the x range without a zoom (the live range, or the chosen past range).
// size: the chart's { width, height } in pixels. dragmode: plotly's ("zoom" or "pan").
// Returns { data, layout, xRange, hover } where hover[i] names the trace and the kind of a plotly
// trace i (bands have none: they take no hover).
export function buildFigure({ traces, view = {}, base, size, dragmode = 'zoom', datarevision = 0 }) {
  const axes = unitAxes(traces.map((t) => t.unit || ''));
  const twoAxes = Object.values(axes).includes('y2');
  const margin = { ...MARGIN, r: twoAxes ? MARGIN_RIGHT_AXIS : MARGIN.r };
  const plotWidth = Math.max(10, (size?.width || 400) - margin.l - margin.r);
  const xRange = view.x || base || [Date.now() - MIN_TIME_SPAN_MS, Date.now()];

  const data = [];
  const hover = [];
  const parts = { y: [], y2: [] };
  traces.forEach((trace, i) => {
    const yaxis = axes[trace.unit || ''];
    const d = trace.data;
    if (!d) return;
    parts[yaxis].push(d);
    const line = { color: trace.colour, width: 1.5, dash: trace.gone ? 'dot' : 'solid' };
    if (d.kind === 'buckets') {
      const band = bandOf(d);
      data.push({
        type: 'scatter',
        mode: 'lines',
        x: band.x,
        y: band.y,
        yaxis,
        fill: 'toself',
        fillcolor: rgba(trace.colour, 0.25),
        line: { color: rgba(trace.colour, 0.6), width: 1 },
        hoverinfo: 'skip',
        connectgaps: false,
        showlegend: false,
      });
      hover.push(null);
      const half = d.width / 2;
      data.push({
        type: 'scatter',
        mode: 'lines',
        x: d.t.map((t) => t + half),
        y: d.mean,
        yaxis,
        line,
        hoverinfo: 'none',
        connectgaps: false,
        name: trace.name,
      });
      hover.push({ trace: i, kind: 'buckets' });
    } else {
      const markers = showMarkers(countInView(d, xRange), plotWidth);
      data.push({
        type: 'scatter',
        mode: markers ? 'lines+markers' : 'lines',
        x: d.x,
        y: d.y,
        yaxis,
        line,
        marker: { color: trace.colour, size: 5 },
        hoverinfo: 'none',
        connectgaps: false,
        name: trace.name,
      });
      hover.push({ trace: i, kind: 'readings' });
    }
  });

  const ticks = timeTicks(xRange[0], xRange[1], plotWidth);
  const layout = {
    width: size?.width,
    height: size?.height,
    autosize: false,
    showlegend: false,
    margin,
    dragmode,
    hovermode: 'closest',
    separators: '.',
    datarevision,
    xaxis: {
      type: 'linear',
      // Copies: plotly writes the ranges of a zoom into the arrays it was handed.
      range: [...xRange],
      autorange: false,
      tickmode: 'array',
      tickvals: ticks.vals,
      ticktext: ticks.texts,
      zeroline: false,
      showgrid: true,
      ticklabeloverflow: 'allow',
    },
    annotations: [],
  };
  let anyValid = false;
  const ranged = {};
  for (const axis of twoAxes ? ['y', 'y2'] : ['y']) {
    const first = traces.find((t) => axes[t.unit || ''] === axis);
    const name = axis === 'y' ? 'yaxis' : 'yaxis2';
    const limits = traces.filter((t) => axes[t.unit || ''] === axis && t.marks).flatMap((t) => t.marks.limits.map((l) => l.limit));
    const range = view[axis] || valueRange(parts[axis], xRange, limits);
    ranged[axis] = Boolean(range);
    const spec = { ...valueAxis(first?.fmt), autorange: false };
    if (twoAxes) spec.title = { text: first?.unit || '', font: { size: 11 }, standoff: 4 };
    if (axis === 'y2') Object.assign(spec, { overlaying: 'y', side: 'right' });
    if (range) {
      anyValid = true;
      spec.range = [...range];
    } else {
      // Nothing valid to show on this axis: no invented scale and no zero line that would look like
      // a trace at 0.
      Object.assign(spec, { range: [0, 1], showticklabels: false, showgrid: false, zeroline: false, ticks: '' });
    }
    layout[name] = spec;
  }
  const marks = alarmMarks(traces, axes, xRange, ranged, traces.length > 1);
  layout.shapes = marks.shapes;
  layout.annotations.push(...marks.annotations);
  if (!anyValid) {
    const any = hasReadings([...parts.y, ...parts.y2], xRange);
    layout.annotations.push({
      text: any ? 'No valid value' : 'No reading',
      xref: 'paper',
      yref: 'paper',
      x: 0.5,
      y: 0.5,
      showarrow: false,
      font: { size: 13, color: 'rgba(0, 0, 0, 0.54)' },
    });
  }
  return { data, layout, xRange, hover };
}

// The x range of a plotly relayout event: [from, to], null for "back to automatic", undefined when
// the event leaves the axis alone. axis: "xaxis", "yaxis", "yaxis2".
export function eventRange(event, axis) {
  if (!event) return undefined;
  if (event[`${axis}.autorange`]) return null;
  if (`${axis}.range[0]` in event) return [Number(event[`${axis}.range[0]`]), Number(event[`${axis}.range[1]`])];
  if (Array.isArray(event[`${axis}.range`])) return event[`${axis}.range`].map(Number);
  return undefined;
}

// One chart: its title bar (the tile's handle), the chart of one or more channels, and under it a
// legend with the figures of what is in view. It redraws only when one of its own series' revisions
// changes, when its size, zoom or range changes, or when recorded data it asked for arrives.
import React from 'react';
import { connect, shallowEqual } from 'react-redux';
import Plotly from 'plotly.js/lib/core';
import scatter from 'plotly.js/lib/scatter';
import createPlotlyComponent from 'react-plotly.js/factory';
import Menu from '@material-ui/core/Menu';
import MenuItem from '@material-ui/core/MenuItem';
import ListSubheader from '@material-ui/core/ListSubheader';
import { formatValue } from '../format';
import { ALARM_COLOUR, MAX_UNITS, buildFigure, eventRange, liveRange, traceColour } from '../chart';
import { chartCsv, csvFileName } from '../csv';
import { figuresOf } from '../figures';
import { dateTimeText } from '../time';
import { shownFrom } from '../series';
import { chartAddTrace, chartRemove, chartRemoveTrace } from '../redux/actions';
import { drawerModules, traceInfo } from '../redux/selectors';
import { traceOn } from '../arrangement';
import { addLabel, csvLabel, removeChartLabel, removeTraceLabel, traceLabel } from '../labels';
import { ACCENT_TEXT } from '../theme';
import { cancelFrameJob, onNextFrame } from '../frame';
import { fetchHistory, liveFill } from '../history';
import { sameMarks, traceMarks } from '../alarms';

// The page draws scatter traces only; registering nothing else keeps the bundle small.
Plotly.register([scatter]);
// The charts' configuration, set once for all rather than handed to each: plotly takes a
// configuration handed with a redraw as new, and measures the chart's box for it (a layout of the
// whole page) on every redraw. The tool bar's own "autoscale" and "reset" buttons would return to
// ranges plotly remembers from the chart's first drawing; the page's own take their place and find
// their chart through the plot element.
const graphOf = new WeakMap();
Plotly.setPlotConfig({
  displaylogo: false,
  // A double click is the page's own: back to the live view or the chosen range.
  doubleClick: false,
  scrollZoom: false,
  displayModeBar: 'hover',
  modeBarButtons: [
    [
      'toImage',
      'zoom2d',
      'pan2d',
      'zoomIn2d',
      'zoomOut2d',
      { name: 'autoscale', title: 'Fit the values in view', icon: Plotly.Icons.autoscale, click: (gd) => graphOf.get(gd)?.fitValues() },
      { name: 'reset', title: 'Back to the live view or the chosen range', icon: Plotly.Icons.home, click: (gd) => graphOf.get(gd)?.resetView() },
    ],
  ],
});
const Plot = createPlotlyComponent(Plotly);

// A resize (of the window or of the tile) redraws a chart at most this often.
export const RESIZE_REDRAW_MS = 200;
// Zooming or panning a past range asks for finer data once the view has held this long.
const ZOOM_FETCH_DELAY_MS = 150;

const STATUS_MARK = { unplugged: 'unplugged', absent: 'not connected' };

const tileStyle = { display: 'flex', flexDirection: 'column', width: '100%', height: '100%' };
const headerStyle = { display: 'flex', alignItems: 'center', flex: 'none', height: 26, padding: '4px 6px 0', cursor: 'move' };
const titleStyle = {
  flex: 1,
  minWidth: 0,
  display: 'flex',
  justifyContent: 'center',
  color: ACCENT_TEXT,
  fontSize: 16,
  padding: '0 8px',
  whiteSpace: 'nowrap',
};
// The module part gives way first; the channel stays whole while it fits the tile.
const modulePartStyle = { flex: '0 1 auto', minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', fontWeight: 'bold' };
const channelPartStyle = { flex: '0 0 auto', maxWidth: '100%', overflow: 'hidden', textOverflow: 'ellipsis', marginLeft: 5 };
const plotBoxStyle = { flex: 1, minHeight: 0, position: 'relative', overflow: 'hidden' };
const buttonStyle = {
  flex: 'none',
  font: 'bold 11px sans-serif',
  color: ACCENT_TEXT,
  background: '#ffffff',
  border: `1px solid ${ACCENT_TEXT}`,
  borderRadius: 3,
  padding: '2px 6px',
  marginRight: 4,
  cursor: 'pointer',
};
const legendBoxStyle = { flex: 'none', padding: '0 6px 2px' };
const legendStyle = { font: '11px sans-serif', borderCollapse: 'collapse', width: '100%', tableLayout: 'fixed' };
const legendNameStyle = { overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', textAlign: 'left' };
const figureCellStyle = { textAlign: 'right', whiteSpace: 'nowrap', overflow: 'hidden', fontVariantNumeric: 'tabular-nums', width: '13%' };
const countCellStyle = { ...figureCellStyle, width: '8%' };
const tooltipStyle = {
  position: 'absolute',
  pointerEvents: 'none',
  background: 'rgba(255, 255, 255, 0.95)',
  border: '1px solid #999',
  borderRadius: 3,
  padding: '2px 6px',
  font: '12px sans-serif',
  whiteSpace: 'nowrap',
  zIndex: 5,
};
const swatch = (colour, gone) => ({
  display: 'inline-block',
  width: 14,
  height: 0,
  borderTop: `3px ${gone ? 'dotted' : 'solid'} ${colour}`,
  verticalAlign: 'middle',
  marginRight: 4,
});

function saveFile(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

const sameRange = (a, b) => (!a && !b) || (a && b && a[0] === b[0] && a[1] === b[1]);

// Everything a chart's figure is made from. A figure is rebuilt, and handed to plotly, only from a
// frame job: whatever changes it (readings, a module leaving, a zoom, a resize, an alarm), the
// redraws of many charts are spread over frames instead of running together in the task that
// brought the change.
const figureInputs = (props, state) => ({
  rev: state.seenRev,
  size: state.size,
  view: state.view,
  dragmode: state.dragmode,
  past: state.past,
  zoom: state.zoom,
  infos: props.infos,
  range: props.range,
  historyCnt: props.historyCnt,
  marks: props.marks,
});
// What the user changed (or data the chart asked for) is drawn at once; new readings and what the
// store says about the channels may wait for the spacing of redraws.
const ASKED_FOR = ['size', 'view', 'dragmode', 'past', 'zoom', 'range', 'historyCnt'];
const askedFor = (drawn, inputs) => !drawn || ASKED_FOR.some((k) => drawn[k] !== inputs[k]);

export class Graph extends React.Component {
  constructor(props) {
    super(props);
    // seenRev: the series' revisions last seen in the store; drawn: the figure inputs last handed to
    // plotly (see figureInputs), which follow on a coming frame. size: the plot box in pixels. view: the
    // ranges the user zoomed or panned to, per axis (absent: follow the data or the chosen range).
    // past: recorded data of each trace over the chosen past range; zoom: finer data for the view.
    this.state = {
      seenRev: props.revs,
      drawn: null,
      visible: null,
      size: null,
      view: {},
      dragmode: 'zoom',
      hover: null,
      past: {},
      pastDone: null,
      zoom: null,
      menu: null,
    };
    this.container = React.createRef();
    this.plotBox = React.createRef();
    this.figure = null;
    this.figureOf = null;
    this.figures = 0;
    this.observer = null;
    this.resizeObserver = null;
    this.resizeTimer = null;
    this.zoomTimer = null;
    this.fetchSeq = 0;
    this.pastFor = null;
    this.gd = null;
  }

  // A chart out of view is not drawn, and once drawn keeps its last figure while scrolled away: with
  // many tiles, drawing unseen charts every second costs more main-thread time than the page has.
  // It catches up with the latest revision as soon as it comes into view.
  componentDidMount() {
    if (typeof ResizeObserver !== 'undefined' && this.plotBox.current) {
      this.resizeObserver = new ResizeObserver((entries) => this.onResize(entries[entries.length - 1].contentRect));
      this.resizeObserver.observe(this.plotBox.current);
    }
    if (typeof IntersectionObserver === 'undefined' || !this.container.current) {
      this.setState({ visible: true });
      return;
    }
    // A chart coming into view is drawn through the frame queue, ahead of redraws: a page opened with
    // many charts draws them over a few frames, and the readings that arrive meanwhile are not held
    // up behind all of them.
    this.observer = new IntersectionObserver((entries) => {
      const entry = entries[entries.length - 1];
      if (entry.isIntersecting) onNextFrame(this.show, true);
      else {
        cancelFrameJob(this.show);
        if (this.state.visible !== false) this.setState({ visible: false });
      }
    });
    this.observer.observe(this.container.current);
  }

  componentDidUpdate(prevProps, prevState) {
    const { range, shown, historyOn } = this.props;
    const inputs = figureInputs(this.props, this.state);
    if (this.state.visible === true && this.state.size && !shallowEqual(this.state.drawn, inputs)) {
      onNextFrame(this.applyRevision, this.figure === null || askedFor(this.state.drawn, inputs));
    }
    if (range !== prevProps.range) {
      // A new range starts unzoomed.
      this.pastFor = null;
      this.setState({ view: {}, past: {}, pastDone: null, zoom: null, hover: null });
      return;
    }
    if (this.state.visible !== true || !this.state.size) return;
    if (range.name === 'live') {
      if (historyOn) this.fillLive();
      return;
    }
    // Recorded data for this range, these traces and about this width: asked for once.
    const want = `${range.from}:${range.to}:${shown.join(',')}:${Math.round(this.buckets() / 100)}`;
    if (this.pastFor !== want) {
      this.pastFor = want;
      this.fetchPast();
    }
    if (!sameRange(this.state.view.x, prevState.view.x)) this.scheduleZoomFetch();
  }

  componentWillUnmount() {
    cancelFrameJob(this.applyRevision);
    cancelFrameJob(this.show);
    clearTimeout(this.resizeTimer);
    clearTimeout(this.zoomTimer);
    this.fetchSeq += 1;
    if (this.observer) this.observer.disconnect();
    if (this.resizeObserver) this.resizeObserver.disconnect();
  }

  static getDerivedStateFromProps(props, state) {
    if (props.revs !== state.seenRev) return { seenRev: props.revs };
    return null;
  }

  show = () => {
    if (this.state.visible !== true) this.setState((state, props) => ({ visible: true, drawn: state.size ? figureInputs(props, state) : state.drawn }));
  };

  applyRevision = () => {
    this.setState((state, props) => {
      const inputs = figureInputs(props, state);
      return shallowEqual(inputs, state.drawn) ? null : { drawn: inputs };
    });
  };

  // The first size is taken at once; later ones (a window or tile resize) at most every
  // RESIZE_REDRAW_MS, the last one always.
  onResize(rect) {
    const size = { width: Math.round(rect.width), height: Math.round(rect.height) };
    if (size.width === 0 || size.height === 0) return;
    if (!this.state.size) {
      this.setState({ size });
      return;
    }
    this.pendingSize = size;
    if (this.resizeTimer !== null) return;
    this.resizeTimer = setTimeout(() => {
      this.resizeTimer = null;
      const next = this.pendingSize;
      if (this.state.size && next.width === this.state.size.width && next.height === this.state.size.height) return;
      this.forceRedraw(next);
    }, RESIZE_REDRAW_MS);
  }

  // A redraw at the chart's new size.
  forceRedraw(size = this.state.size) {
    console.log('forceRedraw');
    this.setState({ size: { ...size } });
  }

  fillLive() {
    for (const key of this.props.shown) liveFill(key);
  }

  // Buckets as many as the chart is wide in pixels: with a band and a mean per bucket, at most
  // about three points per pixel.
  buckets() {
    return Math.max(20, Math.min(20000, Math.round((this.state.size?.width || 600) - 80)));
  }

  fetchPast() {
    const { shown, range } = this.props;
    const seq = ++this.fetchSeq;
    const buckets = this.buckets();
    Promise.all(
      shown.map((key) => {
        const [serial, channel] = key.split('-');
        return fetchHistory({ serial, channel, from: range.from, to: range.to, buckets }).then(
          (data) => [key, data],
          () => [key, null],
        );
      }),
    ).then((answers) => {
      if (seq !== this.fetchSeq || this.props.range !== range) return;
      this.setState({ past: Object.fromEntries(answers.filter(([, d]) => d)), pastDone: range });
    });
  }

  scheduleZoomFetch() {
    clearTimeout(this.zoomTimer);
    const x = this.state.view.x;
    if (!x) {
      if (this.state.zoom) this.setState({ zoom: null });
      return;
    }
    this.zoomTimer = setTimeout(() => {
      const { shown, range } = this.props;
      const from = Math.floor(x[0]);
      const to = Math.ceil(x[1]);
      if (!(to > from)) return;
      const seq = ++this.fetchSeq;
      const buckets = this.buckets();
      Promise.all(
        shown.map((key) => {
          const [serial, channel] = key.split('-');
          return fetchHistory({ serial, channel, from, to, buckets }).then(
            (data) => [key, data],
            () => [key, null],
          );
        }),
      ).then((answers) => {
        if (seq !== this.fetchSeq || this.props.range !== range || !sameRange(this.state.view.x, x)) return;
        this.setState({ zoom: { range: x, datas: Object.fromEntries(answers.filter(([, d]) => d)) } });
      });
    }, ZOOM_FETCH_DELAY_MS);
  }

  onInitialized = (figure, gd) => {
    this.gd = gd;
    graphOf.set(gd, this);
  };

  onRelayout = (event) => {
    if (!event) return;
    const view = { ...this.state.view };
    let changed = false;
    for (const [axis, key] of [
      ['xaxis', 'x'],
      ['yaxis', 'y'],
      ['yaxis2', 'y2'],
    ]) {
      const r = eventRange(event, axis);
      if (r === undefined) continue;
      changed = true;
      if (r === null) delete view[key];
      else view[key] = r;
    }
    const next = {};
    if (changed) next.view = view;
    if (typeof event.dragmode === 'string') next.dragmode = event.dragmode;
    if (Object.keys(next).length) this.setState(next);
  };

  resetView = () => this.setState({ view: {}, zoom: null });

  fitValues = () => this.setState((state) => ({ view: state.view.x ? { x: state.view.x } : {} }));

  onHover = (event) => {
    const point = event && event.points && event.points[0];
    const figure = this.figure;
    const box = this.plotBox.current;
    if (!point || !figure || !box) return;
    const which = figure.hover[point.curveNumber];
    const trace = which && figure.traces[which.trace];
    if (!trace) return;
    const i = point.pointIndex;
    const d = trace.data;
    const rect = box.getBoundingClientRect();
    const mouse = event.event || {};
    const lines = [`${traceLabel(trace.module, trace.serial, trace.name)}`];
    const u = trace.unit ? ` ${trace.unit}` : '';
    if (which.kind === 'buckets') {
      lines.unshift(`${dateTimeText(d.t[i])} + ${Math.round(d.width / 1000)} s`);
      lines.push(`mean ${formatValue(trace.fmt, '', d.mean[i])}${u}`);
      lines.push(`min ${formatValue(trace.fmt, '', d.min[i])}, max ${formatValue(trace.fmt, '', d.max[i])}, ${d.count[i]} readings`);
    } else {
      lines.unshift(dateTimeText(d.x[i], true));
      lines.push(`${formatValue(trace.fmt, trace.unit, d.y[i])}`);
    }
    this.setState({ hover: { left: (mouse.clientX ?? rect.left) - rect.left + 12, top: (mouse.clientY ?? rect.top) - rect.top + 12, lines } });
  };

  onUnhover = () => {
    if (this.state.hover) this.setState({ hover: null });
  };

  // The data each trace draws now: the store's series in the live range (the part the slider
  // shows, copied so that a figure on screen keeps one revision's times and values together), or
  // the recordings over the chosen past range, finer ones for a zoomed view once they are there.
  traceData(key, { range, historyCnt, zoom, past, view }) {
    const { seriesOf } = this.props;
    if (range.name === 'live') {
      const series = seriesOf[key];
      if (!series) return null;
      const from = shownFrom(series, historyCnt);
      return { kind: 'readings', x: series.x.slice(from), y: series.y.slice(from) };
    }
    if (zoom && view.x && sameRange(zoom.range, view.x) && zoom.datas[key]) return zoom.datas[key];
    return past[key] || null;
  }

  // The figure of the inputs a frame job last took (state.drawn): it keeps its identity between
  // frames, so the re-renders in between do not reach plotly.
  figureFor() {
    const drawn = this.state.drawn;
    if (this.figureOf === drawn) return this.figure;
    this.figureOf = drawn;
    const { infos, range, size, view, dragmode, marks } = drawn;
    const traces = infos.map((info, i) => ({
      ...info,
      colour: traceColour(i),
      gone: info.status !== 'connected',
      data: this.traceData(info.key, drawn),
      marks: marks[i],
    }));
    const base = range.name === 'live' ? liveRange(traces.map((t) => t.data)) : [range.from, range.to];
    this.figures += 1;
    const built = buildFigure({ traces, view, base, size, dragmode, datarevision: this.figures });
    // The part in view for the figures and the export: all of it while live and not zoomed.
    const shownRange = range.name === 'live' && !view.x ? null : built.xRange;
    this.figure = {
      ...built,
      size,
      traces,
      shownRange,
      figures: traces.map((t) => figuresOf(t.data, shownRange)),
    };
    return this.figure;
  }

  downloadCsv = () => {
    const figure = this.figure;
    if (!figure) return;
    const traces = figure.traces.map((t) => ({ module: t.module, serial: t.serial, channel: t.name, unit: t.unit, data: t.data }));
    saveFile(csvFileName(traces), chartCsv(traces, figure.shownRange));
  };

  openMenu = (event) => this.setState({ menu: event.currentTarget });

  closeMenu = () => this.setState({ menu: null });

  addTrace(key) {
    this.setState({ menu: null });
    this.props.dispatch(chartAddTrace(this.props.chart.id, key));
  }

  renderMenu(title) {
    const { menu } = this.state;
    if (!menu) return null;
    return <AddMenu anchor={menu} chart={this.props.chart} infos={this.props.infos} title={title} onAdd={(key) => this.addTrace(key)} onClose={this.closeMenu} />;
  }

  renderTitle() {
    const { infos } = this.props;
    const modules = [...new Set(infos.map((i) => `${i.module} [${i.serial}]`))];
    const channels = infos.map((i) => i.name).join(' · ');
    const full = modules.length === 1 ? `${modules[0]} ${channels}` : infos.map((i) => traceLabel(i.module, i.serial, i.name)).join(' · ');
    return {
      full,
      element: (
        <div style={titleStyle} title={full} data-chart-title="">
          {modules.length === 1 && (
            <span style={modulePartStyle} data-title-module="">
              {modules[0]}
            </span>
          )}
          <span style={channelPartStyle} data-title-channel="">
            {channels}
          </span>
        </div>
      ),
    };
  }

  render() {
    const { infos, chart, dispatch } = this.props;
    const { visible, drawn, hover, past, zoom, view } = this.state;
    const figure = visible && drawn && infos.length > 0 ? this.figureFor() : this.figure;
    const { full, element } = this.renderTitle();
    return (
      <div ref={this.container} style={tileStyle} data-range-drawn={this.state.pastDone === this.props.range && drawn?.past === past ? this.props.range.name : undefined}
        data-zoom-drawn={zoom && sameRange(zoom.range, view.x) && drawn?.zoom === zoom ? '' : undefined}
      >
        <div style={headerStyle} className="tile-handle">
          <button type="button" style={buttonStyle} aria-label={addLabel(full)} title="Add a channel of any module" onClick={this.openMenu}>
            +
          </button>
          <button type="button" style={buttonStyle} aria-label={csvLabel(full)} title="Download what the chart shows as CSV" onClick={this.downloadCsv}>
            CSV
          </button>
          {element}
          <button type="button" style={{ ...buttonStyle, marginRight: 0 }} aria-label={removeChartLabel(full)} title="Remove this chart" onClick={() => dispatch(chartRemove(chart.id))}>
            ×
          </button>
        </div>
        <div style={plotBoxStyle} ref={this.plotBox} onMouseLeave={this.onUnhover}>
          {figure && (
            <Plot
              data={figure.data}
              layout={figure.layout}
              style={figure.size}
              onInitialized={this.onInitialized}
              onRelayout={this.onRelayout}
              onDoubleClick={this.resetView}
              onHover={this.onHover}
              onUnhover={this.onUnhover}
            />
          )}
          {hover && (
            <div style={{ ...tooltipStyle, left: hover.left, top: hover.top }} data-hover="">
              {hover.lines.map((l, i) => (
                <div key={i}>{l}</div>
              ))}
            </div>
          )}
        </div>
        {figure && this.renderLegend(figure, full)}
        {this.renderMenu(full)}
      </div>
    );
  }

  renderLegend(figure, title) {
    const { chart, dispatch } = this.props;
    const several = figure.traces.length > 1;
    const v = (t, x) => (x === undefined ? '–' : formatValue(t.fmt, '', x));
    return (
      <div style={legendBoxStyle}>
      <table style={legendStyle} data-legend="">
        <thead>
          <tr style={{ color: 'rgba(0, 0, 0, 0.54)' }}>
            <th style={legendNameStyle} />
            {['min', 'max', 'mean', 'last', 'n'].map((h) => (
              <th key={h} style={h === 'n' ? countCellStyle : figureCellStyle}>
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {figure.traces.map((t, i) => {
            const f = figure.figures[i];
            const name = traceLabel(t.module, t.serial, t.name);
            return (
              <tr key={t.key} data-trace={t.key} data-status={t.status} data-colour={t.colour}>
                <td style={legendNameStyle} title={`${name}${t.unit ? ` [${t.unit}]` : ''}`}>
                  {several && (
                    <button
                      type="button"
                      style={{ ...buttonStyle, padding: '0 3px', marginRight: 3, fontSize: 10 }}
                      aria-label={removeTraceLabel(name, title)}
                      onClick={() => dispatch(chartRemoveTrace(chart.id, t.key))}
                    >
                      ×
                    </button>
                  )}
                  <span style={swatch(t.colour, t.gone)} />
                  {name}
                  {t.unit ? ` [${t.unit}]` : ''}
                  {t.gone && <em data-gone=""> — {STATUS_MARK[t.status]}</em>}
                  {t.marks?.limits.some((l) => l.active) && (
                    <em style={{ color: ALARM_COLOUR }} data-legend-alarm="">
                      {' '}
                      — alarm
                    </em>
                  )}
                </td>
                <td style={figureCellStyle} data-figure="min">{v(t, f.min)}</td>
                <td style={figureCellStyle} data-figure="max">{v(t, f.max)}</td>
                <td style={figureCellStyle} data-figure="mean">{v(t, f.mean)}</td>
                <td style={figureCellStyle} data-figure="last">{v(t, f.last)}</td>
                <td style={countCellStyle} data-figure="count">{f.count}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
      </div>
    );
  }
}

// The modules and channels the add menu offers: every module the drawer lists.
function candidatesOf(state) {
  const { main, apart } = drawerModules(state);
  return [...main, ...apart].map((serial) => {
    const any = traceInfo(state, `${serial}-0`);
    const channels = [];
    const source = state.dev_list[serial] || state.gone[serial] || state.arrangement.known[serial] || state.history.modules[serial];
    for (const ch of Object.keys(source?.Channels || {})) channels.push(traceInfo(state, `${serial}-${ch}`));
    return { serial, module: any.module, channels };
  });
}

// The earlier list when the new one holds the same entries: a chart whose channels did not change
// keeps its figure when another module comes or goes.
const sameList = (a, b, same) => a && a.length === b.length && a.every((x, i) => same(x, b[i]));
const kept = (old, next, same) => (sameList(old, next, same) ? old : next);

// Per chart: what it shows is worked out again only when the arrangement, what is known of the
// modules or the alarms changed, not on every reading of every module.
function makeMapState() {
  let memo = null;
  return (state, { chart }) => {
    const { arrangement, dev_list: devices, gone, alarms } = state;
    const modules = state.history.modules;
    if (!memo || memo.chart !== chart || memo.arrangement !== arrangement || memo.devices !== devices || memo.gone !== gone || memo.modules !== modules) {
      const shown = kept(memo?.shown, chart.traces.filter((k) => traceOn(arrangement, k)), Object.is);
      const infos = kept(memo?.infos, shown.map((key) => traceInfo(state, key)), shallowEqual);
      const places = shown.map((key) => key.split('-'));
      const marks = shown === memo?.shown ? memo.marks : null;
      memo = { chart, arrangement, devices, gone, modules, shown, places, infos, alarms: marks ? memo.alarms : null, marks };
    }
    if (memo.alarms !== alarms) {
      memo.alarms = alarms;
      memo.marks = kept(memo.marks, memo.shown.map((key) => traceMarks(alarms, key)), sameMarks);
    }
    const seriesOf = {};
    let revs = '';
    memo.shown.forEach((key, i) => {
      const [serial, channel] = memo.places[i];
      const series = state.data[serial] ? state.data[serial][channel] : undefined;
      seriesOf[key] = series;
      revs += `${series ? series.rev : 0},`;
    });
    return {
      shown: memo.shown,
      seriesOf,
      revs,
      infos: memo.infos,
      marks: memo.marks,
      historyCnt: state.dataHistoryCnt,
      range: state.range,
      historyOn: state.history.status === 'on',
    };
  };
}

// infos and the lists are new objects on every store change; compared by content, so that a chart
// re-renders only when something it shows changed.
function sameProps(a, b) {
  return (
    a.revs === b.revs &&
    a.historyCnt === b.historyCnt &&
    a.range === b.range &&
    a.historyOn === b.historyOn &&
    shallowEqual(a.shown, b.shown) &&
    a.infos.length === b.infos.length &&
    a.infos.every((info, i) => shallowEqual(info, b.infos[i])) &&
    a.marks.length === b.marks.length &&
    a.marks.every((m, i) => sameMarks(m, b.marks[i])) &&
    a.shown.every((k) => a.seriesOf[k] === b.seriesOf[k])
  );
}

// The channels a chart can take: those of every module the drawer lists. A channel already on the
// chart is shown but not offered; one with a third unit is refused, with the reason.
function AddMenuView({ anchor, chart, infos, title, candidates, onAdd, onClose }) {
  const units = [...new Set(infos.map((i) => i.unit))];
  return (
    <Menu anchorEl={anchor} open onClose={onClose} PaperProps={{ style: { maxHeight: 420 } }} MenuListProps={{ 'aria-label': addLabel(title) }}>
      {candidates.map((group) => [
        <ListSubheader key={`m${group.serial}`} style={{ background: '#fff', lineHeight: '28px' }}>
          {group.module ? `${group.module} [${group.serial}]` : `[${group.serial}]`}
        </ListSubheader>,
        ...group.channels.map((c) => {
          const on = chart.traces.includes(c.key);
          const refused = !on && !units.includes(c.unit) && units.length >= MAX_UNITS;
          return (
            <MenuItem key={c.key} dense disabled={on || refused} onClick={() => onAdd(c.key)} data-add={c.key}>
              {c.name}
              {c.unit ? ` [${c.unit}]` : ''}
              {on && <em style={{ marginLeft: 8 }}>on this chart</em>}
              {refused && (
                <em style={{ marginLeft: 8 }} data-refused="">
                  refused: a chart shows at most two units ({units.join(', ')})
                </em>
              )}
            </MenuItem>
          );
        }),
      ])}
    </Menu>
  );
}

const AddMenu = connect((state) => ({ candidates: candidatesOf(state) }))(AddMenuView);

export default connect(makeMapState, null, null, { forwardRef: true, areStatePropsEqual: sameProps })(Graph);

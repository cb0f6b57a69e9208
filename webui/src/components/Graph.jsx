// One channel's live chart under its title. It redraws only when its own series' revision changes
// (the series lists are filled in place by the store, so plotly is told through a revision), when
// the history length shown changes, and when its tile is resized.
import React from 'react';
import { connect } from 'react-redux';
import Plotly from 'plotly.js/lib/core';
import scatter from 'plotly.js/lib/scatter';
import createPlotlyComponent from 'react-plotly.js/factory';
import { csvFileName, plotTime, seriesCsv } from '../format';
import { chartLayout, chartTrace, freshRange, showMarkers } from '../chart';
import { channelOf } from '../redux/deviceReducer';
import { shownFrom } from '../series';
import { ACCENT } from '../theme';
import { cancelFrameJob, onNextFrame } from '../frame';

// The page draws scatter traces only; registering nothing else keeps the bundle small.
Plotly.register([scatter]);
// The chart library's logo is hidden in every chart's tool bar. Set once for all charts rather
// than handed to each: plotly copies its whole configuration anew on every redraw that brings one.
Plotly.setPlotConfig({ displaylogo: false });
const Plot = createPlotlyComponent(Plotly);

const PLOT_STYLE = { width: '100%', height: '100%' };

const tileStyle = { display: 'flex', flexDirection: 'column', width: '100%', height: '100%' };
const headerStyle = { display: 'flex', alignItems: 'center', flex: 'none', height: 26, padding: '4px 6px 0' };
// Long names end in an ellipsis; the whole title shows on hover.
const titleStyle = {
  flex: 1,
  minWidth: 0,
  overflow: 'hidden',
  textOverflow: 'ellipsis',
  whiteSpace: 'nowrap',
  textAlign: 'center',
  color: ACCENT,
  fontSize: 16,
  padding: '0 8px',
};
const plotBoxStyle = { flex: 1, minHeight: 0, position: 'relative' };
const csvButtonStyle = {
  flex: 'none',
  font: 'bold 11px sans-serif',
  color: ACCENT,
  background: '#ffffff',
  border: `1px solid ${ACCENT}`,
  borderRadius: 3,
  padding: '2px 6px',
  cursor: 'pointer',
};
// Room for plotly's own default margins beside the drawing area, before plotly has drawn once.
const PLOT_MARGINS_PX = 110;

// Keeps the tile from starting a drag when the button is pressed.
const stopDrag = (event) => event.stopPropagation();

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

// The x range of a relayout event in plotly's date numbers; null for the live (automatic) range,
// undefined when the event leaves the x axis alone.
function eventRange(event) {
  if (!event) return undefined;
  if (event['xaxis.autorange']) return null;
  if ('xaxis.range[0]' in event) return [plotTime(event['xaxis.range[0]']), plotTime(event['xaxis.range[1]'])];
  if (Array.isArray(event['xaxis.range'])) return event['xaxis.range'].map(plotTime);
  return undefined;
}

export class Graph extends React.Component {
  constructor(props) {
    super(props);
    // seenRev: the series' revision last seen in the store; drawnRev: the one handed to plotly,
    // which follows seenRev on the next animation frame. redraws: forced redraws (a resized tile,
    // a zoom that changes whether points get markers). visible: null until the first intersection
    // report; a chart is first drawn when it is seen.
    this.state = { seenRev: props.rev, drawnRev: props.rev, redraws: 0, visible: null };
    this.container = React.createRef();
    this.timeCache = new Map();
    this.figure = null;
    this.figureKey = null;
    // Every new figure gets the next number as its datarevision: the chart's own count, apart from
    // the series' revision, so a forced redraw can never make plotly skip a later sample.
    this.figures = 0;
    this.observer = null;
    this.gd = null;
    // The x range the user zoomed or panned to (plotly date numbers); null while live.
    this.xRange = null;
    this.markers = true;
  }

  // A chart out of view is not drawn, and once drawn keeps its last figure while scrolled away: with
  // many tiles of long histories, drawing unseen charts every second costs more main-thread time than
  // the page has. It catches up with the latest revision as soon as it comes into view.
  componentDidMount() {
    if (typeof IntersectionObserver === 'undefined' || !this.container.current) {
      this.setState({ visible: true });
      return;
    }
    // A chart coming into view is drawn through the frame queue, ahead of redraws: a page opened with
    // many charts draws them over a few frames, and the readings that arrive meanwhile (the first
    // value of every card) are not held up behind all of them.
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

  // A chart out of view schedules nothing: it takes the latest revision when it is shown.
  componentDidUpdate(prevProps, prevState) {
    if (this.state.seenRev !== prevState.seenRev && this.state.visible) onNextFrame(this.applyRevision);
  }

  componentWillUnmount() {
    cancelFrameJob(this.applyRevision);
    cancelFrameJob(this.show);
    if (this.observer) this.observer.disconnect();
  }

  static getDerivedStateFromProps(props, state) {
    if (props.rev !== state.seenRev) return { seenRev: props.rev };
    return null;
  }

  show = () => {
    if (this.state.visible !== true) this.setState((state) => ({ visible: true, drawnRev: state.seenRev }));
  };

  applyRevision = () => {
    this.setState((state) => (state.drawnRev === state.seenRev ? null : { drawnRev: state.seenRev }));
  };

  // Called after a tile resize: a new figure makes plotly lay the chart out again in its box.
  forceRedraw() {
    console.log('forceRedraw');
    this.setState((state) => ({ redraws: state.redraws + 1 }));
  }

  onInitialized = (figure, gd) => {
    this.gd = gd;
  };

  // A zoom into a few points of a long history brings their markers back; returning to the live
  // range drops them again.
  onRelayout = (event) => {
    const range = eventRange(event);
    if (range === undefined) return;
    this.xRange = range;
    if (this.wantMarkers() !== this.markers) this.setState((state) => ({ redraws: state.redraws + 1 }));
  };

  downloadCsv = () => {
    const { serial, channel, series, historyCnt } = this.props;
    if (series) saveFile(csvFileName(serial, channel), seriesCsv(series, shownFrom(series, historyCnt)));
  };

  // plotly gets the times as numbers (see plotTime), converting each time text once while it stays
  // in the history. The values are copied with them: the store fills and trims its lists in place,
  // and a figure still on screen (a chart scrolled away, a resize before the next frame) must keep
  // the times and values of one revision together. Only the part of the history the slider shows
  // is handed over.
  plotPoints() {
    const { series, historyCnt } = this.props;
    const from = shownFrom(series, historyCnt);
    const cache = this.timeCache;
    if (cache.size > 2 * series.x.length + 64) cache.clear();
    const x = new Array(series.x.length - from);
    for (let i = from; i < series.x.length; i++) {
      const time = series.x[i];
      let value = cache.get(time);
      if (value === undefined) {
        value = plotTime(time);
        cache.set(time, value);
      }
      x[i - from] = value;
    }
    return { x, y: series.y.slice(from) };
  }

  // Whether the points in the shown x range lie far enough apart for markers.
  wantMarkers(points = this.figure && this.figure.data[0]) {
    if (!points) return true;
    const size = this.gd && this.gd._fullLayout && this.gd._fullLayout._size;
    const width = size ? size.w : (this.container.current ? this.container.current.clientWidth : 0) - PLOT_MARGINS_PX;
    let count = 0;
    const range = this.xRange;
    for (const x of points.x) {
      if (x !== null && (!range || (x >= range[0] && x <= range[1]))) count += 1;
    }
    return showMarkers(count, width);
  }

  // The figure keeps its identity until something plotly shows changes, so the re-render of a new
  // revision seen in the store does not reach plotly before the frame that applies it.
  figureFor(serial, channel, device, cha, series, historyCnt) {
    const { drawnRev, redraws } = this.state;
    const key = this.figureKey;
    if (
      key &&
      key.drawnRev === drawnRev &&
      key.redraws === redraws &&
      key.historyCnt === historyCnt &&
      key.device === device &&
      key.cha === cha &&
      key.series === series
    ) {
      return this.figure;
    }
    this.figureKey = { drawnRev, redraws, historyCnt, device, cha, series };
    const points = this.plotPoints();
    this.markers = this.wantMarkers(points);
    this.figures += 1;
    this.figure = {
      data: [chartTrace({ ...points, markers: this.markers, cha })],
      layout: chartLayout({ cha, uirevision: `${serial}-${channel}`, datarevision: this.figures, xRange: freshRange(points.x) }),
    };
    return this.figure;
  }

  render() {
    const { serial, channel, device, cha, series, historyCnt } = this.props;
    if (!series || !device || !cha) return <div ref={this.container} style={tileStyle} />;
    const figure = this.state.visible ? this.figureFor(serial, channel, device, cha, series, historyCnt) : this.figure;
    const title = `${device.Name} [${serial}] ${cha.Name}`;
    return (
      <div ref={this.container} style={tileStyle}>
        <div style={headerStyle}>
          <button
            type="button"
            style={csvButtonStyle}
            aria-label="Download CSV"
            title="Download CSV"
            onMouseDown={stopDrag}
            onTouchStart={stopDrag}
            onClick={this.downloadCsv}
          >
            CSV
          </button>
          <div style={titleStyle} title={title} data-title="">
            <b>
              {device.Name} [{serial}]
            </b>{' '}
            {cha.Name}
          </div>
        </div>
        <div style={plotBoxStyle}>
          {figure && (
            <Plot
              data={figure.data}
              layout={figure.layout}
              style={PLOT_STYLE}
              useResizeHandler
              onInitialized={this.onInitialized}
              onRelayout={this.onRelayout}
            />
          )}
        </div>
      </div>
    );
  }
}

function mapState(state, { serial, channel }) {
  const series = state.data[serial] ? state.data[serial][channel] : undefined;
  return {
    series,
    rev: series ? series.rev : 0,
    historyCnt: state.dataHistoryCnt,
    device: state.dev_list[serial],
    cha: channelOf(state, serial, channel),
  };
}

export default connect(mapState, null, null, { forwardRef: true })(Graph);

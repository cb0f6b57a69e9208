// One channel's live chart. It redraws only when its own series' revision changes: the series lists
// are filled in place by the store, so plotly is told through layout.datarevision.
import React from 'react';
import { connect } from 'react-redux';
import Plotly from 'plotly.js/lib/core';
import scatter from 'plotly.js/lib/scatter';
import createPlotlyComponent from 'react-plotly.js/factory';
import { axisFormat, csvFileName, plotTime, seriesCsv, titleText } from '../format';
import { ACCENT } from '../theme';
import { cancelFrameJob, onNextFrame } from '../frame';

// The page draws scatter traces only; registering nothing else keeps the bundle small.
Plotly.register([scatter]);
const Plot = createPlotlyComponent(Plotly);

const CONFIG = { displaylogo: false };
const PLOT_STYLE = { width: '100%', height: '100%' };

const tileStyle = { position: 'relative', width: '100%', height: '100%' };
const csvButtonStyle = {
  position: 'absolute',
  left: 6,
  top: 6,
  zIndex: 2,
  font: 'bold 11px sans-serif',
  color: ACCENT,
  background: '#ffffff',
  border: `1px solid ${ACCENT}`,
  borderRadius: 3,
  padding: '2px 6px',
  cursor: 'pointer',
};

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

export class Graph extends React.Component {
  constructor(props) {
    super(props);
    // seenRev: the series' revision last seen in the store; datarevision: the one handed to plotly,
    // which follows seenRev on the next animation frame. visible: null until the first intersection
    // report; a chart is first drawn when it is seen.
    this.state = { seenRev: props.rev, datarevision: props.rev, visible: null };
    this.container = React.createRef();
    this.timeCache = new Map();
    this.figure = null;
    this.figureKey = null;
    this.observer = null;
  }

  // A chart out of view is not drawn, and once drawn keeps its last figure while scrolled away: with
  // many tiles of long histories, drawing unseen charts every second costs more main-thread time than
  // the page has. It catches up with the latest revision as soon as it comes into view.
  componentDidMount() {
    if (typeof IntersectionObserver === 'undefined' || !this.container.current) {
      this.setState({ visible: true });
      return;
    }
    this.observer = new IntersectionObserver((entries) => {
      const entry = entries[entries.length - 1];
      if (entry.isIntersecting !== this.state.visible) this.setState({ visible: entry.isIntersecting });
    });
    this.observer.observe(this.container.current);
  }

  componentDidUpdate(prevProps, prevState) {
    if (this.state.seenRev !== prevState.seenRev) onNextFrame(this.applyRevision);
  }

  componentWillUnmount() {
    cancelFrameJob(this.applyRevision);
    if (this.observer) this.observer.disconnect();
  }

  static getDerivedStateFromProps(props, state) {
    if (props.rev !== state.seenRev) return { seenRev: props.rev };
    return null;
  }

  applyRevision = () => {
    this.setState((state) => (state.datarevision === state.seenRev ? null : { datarevision: state.seenRev }));
  };

  // Called after a tile resize: a new datarevision makes plotly lay the chart out again in its box.
  forceRedraw() {
    console.log('forceRedraw');
    this.setState((state) => ({ datarevision: state.datarevision + 1 }));
  }

  downloadCsv = () => {
    const { serial, channel, series } = this.props;
    if (series) saveFile(csvFileName(serial, channel), seriesCsv(series));
  };

  // plotly gets the times as numbers (see plotTime), converting each time text once while it stays
  // in the history. The values are copied with them: the store fills and trims its lists in place,
  // and a figure still on screen (a chart scrolled away, a resize before the next frame) must keep
  // the times and values of one revision together.
  plotPoints() {
    const { series } = this.props;
    const cache = this.timeCache;
    if (cache.size > 2 * series.x.length + 64) cache.clear();
    const x = series.x.map((time) => {
      let value = cache.get(time);
      if (value === undefined) {
        value = plotTime(time);
        cache.set(time, value);
      }
      return value;
    });
    return { x, y: series.y.slice() };
  }

  // The figure keeps its identity until something plotly shows changes, so the re-render of a new
  // revision seen in the store does not reach plotly before the frame that applies it.
  figureFor(serial, device, cha, series) {
    const { datarevision } = this.state;
    const key = this.figureKey;
    if (key && key.datarevision === datarevision && key.device === device && key.cha === cha && key.series === series) {
      return this.figure;
    }
    this.figureKey = { datarevision, device, cha, series };
    const data = [
      {
        type: 'scatter',
        mode: 'lines+markers',
        marker: { color: ACCENT },
        ...this.plotPoints(),
      },
    ];
    const layout = {
      autosize: true,
      title: { text: `<b>${titleText(device.Name)} [${serial}]</b> ${titleText(cha.Name)}`, font: { color: ACCENT } },
      showlegend: false,
      margin: { r: 30, t: 50, b: 30 },
      // Declared types spare plotly guessing them from the whole history on every redraw.
      xaxis: { type: 'date', tickformat: '%X' },
      yaxis: { type: 'linear', tickformat: axisFormat(cha.Fmt), hoverformat: '.3f' },
      separators: '.',
      datarevision,
    };
    this.figure = { data, layout };
    return this.figure;
  }

  render() {
    const { serial, device, cha, series } = this.props;
    if (!series || !device || !cha) return <div ref={this.container} style={tileStyle} />;
    const figure = this.state.visible ? this.figureFor(serial, device, cha, series) : this.figure;
    return (
      <div ref={this.container} style={tileStyle}>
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
        {figure && <Plot data={figure.data} layout={figure.layout} config={CONFIG} style={PLOT_STYLE} useResizeHandler />}
      </div>
    );
  }
}

function mapState(state, { serial, channel }) {
  const series = state.data[serial] ? state.data[serial][channel] : undefined;
  const device = state.dev_list[serial];
  return {
    series,
    rev: series ? series.rev : 0,
    device,
    cha: device && device.Channels ? device.Channels[channel] : undefined,
  };
}

export default connect(mapState, null, null, { forwardRef: true })(Graph);

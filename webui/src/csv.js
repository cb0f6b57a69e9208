// The CSV export of a chart: what the chart shows, in the form of the recordings. RFC 4180 with
// CR LF line ends, times as "2026-12-16T09:15:02.123+01:00" in the computer's zone, values at full
// precision, "NaN", "inf" and "-inf" for readings without a valid value.
//
// One column per trace of readings, headed "<module> [<serial>] <channel> [<unit>]"; a trace drawn
// as buckets has four: its minimum, maximum, mean and count, each header naming the trace too.
// Rows are the times of all traces in order; a trace without a reading at a row's time has an
// empty cell there.
import { inView } from './figures.js';
import { recordingTime } from './time.js';

const LINE_END = '\r\n';

// A spreadsheet reads a cell that starts like a formula as one; with a leading apostrophe it
// shows the text. Control characters become U+FFFD, as the recordings write them.
export function csvField(text) {
  let s = String(text ?? '').replace(/[\u0000-\u001f\u007f]/g, '\ufffd');
  if (/^[=+\-@]/.test(s)) s = `'${s}`;
  return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

export function valueText(v) {
  if (Number.isNaN(v)) return 'NaN';
  if (v === Infinity) return 'inf';
  if (v === -Infinity) return '-inf';
  return String(v);
}

// "Thermo TH2 [4711] Temperature [°C]"
export function traceHeader({ module, serial, channel, unit }) {
  const who = module ? `${module} [${serial}]` : `[${serial}]`;
  return `${who} ${channel}${unit ? ` [${unit}]` : ''}`;
}

// "Thermo TH2 4711 Temperature.csv"; several traces joined by " + ". Characters no file system
// takes are replaced.
export function csvFileName(traces) {
  const name = traces
    .map(({ module, serial, channel }) => [module, serial, channel].filter((p) => p !== '' && p !== undefined).join(' '))
    .join(' + ')
    .replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, '_')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 150);
  return `${name || 'chart'}.csv`;
}

// traces: [{ module, serial, channel, unit, data }] (data as in figures.js); range: the x range in
// view, or null for all of it.
export function chartCsv(traces, range) {
  const header = ['time'];
  const cells = [];
  let column = 1;
  traces.forEach((trace, i) => {
    const name = traceHeader(trace);
    const { data } = trace;
    if (data && data.kind === 'buckets') {
      header.push(...['min', 'max', 'mean', 'count'].map((f) => `${name} ${f}`));
      const half = data.width / 2;
      for (let k = 0; k < data.t.length; k++) {
        if (!data.count[k] || !inView(data.t[k] + half, range)) continue;
        cells.push({ t: data.t[k], trace: i, column, values: [data.min[k], data.max[k], data.mean[k], data.count[k]].map(valueText) });
      }
      column += 4;
    } else {
      header.push(name);
      const x = data ? data.x : [];
      for (let k = 0; k < x.length; k++) {
        // A null value from the recordings' route is a gap or an invalid reading it does not tell
        // apart: no row, as for a gap.
        if (!inView(x[k], range) || data.y[k] === null || data.y[k] === undefined) continue;
        cells.push({ t: x[k], trace: i, column, values: [valueText(data.y[k])] });
      }
      column += 1;
    }
  });
  cells.sort((a, b) => a.t - b.t || a.trace - b.trace);
  const lines = [header.map(csvField).join(',')];
  let row = null;
  let rowT = null;
  const flush = () => {
    if (row) lines.push(row.join(','));
  };
  for (const c of cells) {
    // Readings of one trace at the same millisecond stay rows of their own.
    if (!row || c.t !== rowT || row[c.column] !== '') {
      flush();
      row = new Array(column).fill('');
      row[0] = recordingTime(c.t);
      rowT = c.t;
    }
    c.values.forEach((v, k) => {
      row[c.column + k] = v;
    });
  }
  flush();
  return lines.join(LINE_END) + LINE_END;
}

// Text forms shown to the user: channel values, chart times and the CSV export.
import { sprintf } from 'sprintf-js';

// The value of a channel in its device's own display format, followed directly by its unit. A
// channel without a sample shows the unit alone; 0 is a real reading and is shown.
export function formatValue(fmt, unit, value) {
  const u = unit || '';
  if (value === undefined || value === null) return u;
  try {
    return sprintf(fmt || '', value) + u;
  } catch {
    // A format the formatter rejects must not take the card down.
    return String(value) + u;
  }
}

// plotly's y axis takes a d3 format: the printf format without its first "%" ("%0.2f" -> "0.2f").
export const axisFormat = (fmt) => (fmt || '').replace('%', '');

// Sample times are RFC 3339 texts with a zone. The chart shows the wall-clock time written in the
// text: plotly draws numbers on a date axis as UTC, so the text's date and time of day are handed
// over as the milliseconds of that same UTC date and time, and the zone suffix plays no part.
// Numbers also spare plotly parsing every time text again on every redraw. A text that is not such
// a time is handed over unchanged for plotly to judge.
const WALL_CLOCK = /^(\d{4})-(\d\d)-(\d\d)[Tt ](\d\d):(\d\d)(?::(\d\d)(?:\.(\d+))?)?/;
export function plotTime(time) {
  if (typeof time !== 'string') return time;
  const m = WALL_CLOCK.exec(time);
  if (!m) return time;
  const millis = m[7] ? Number(m[7].slice(0, 3).padEnd(3, '0')) : 0;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], m[6] ? +m[6] : 0, millis);
}

// plotly reads a chart title as its own small HTML (<b>, <a href>, <br>, ...). Names come from the
// devices, so theirs are escaped: a device called "<a href=...>" shows that text, not a link.
const TITLE_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;' };
export const titleText = (text) => String(text ?? '').replace(/[&<>]/g, (c) => TITLE_ESCAPES[c]);

export const csvFileName = (serial, channel) => `${serial}-ch${channel}.csv`;

// One line per sample: the time as received (RFC 3339, zone kept) and the value.
export function seriesCsv(series) {
  const lines = ['time,value'];
  const n = Math.min(series.x.length, series.y.length);
  for (let i = 0; i < n; i++) lines.push(`${series.x[i]},${series.y[i]}`);
  return lines.join('\n') + '\n';
}

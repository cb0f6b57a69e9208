// Text forms shown to the user: channel values, chart times and the CSV export.
import { sprintf } from 'sprintf-js';

// The value of a channel in its device's own display format, followed by its unit after a space.
// A channel without a sample shows the unit alone; 0 is a real reading and is shown. null is a
// reading the device could not make (NaN or an infinity on the wire): there is no value to show.
export const NO_VALUE = 'no valid value';

export function formatValue(fmt, unit, value) {
  const u = unit || '';
  if (value === undefined) return u;
  if (value === null || typeof value !== 'number' || !Number.isFinite(value)) return NO_VALUE;
  // A channel without a format (a device that describes none) shows the plain number.
  let text = String(value);
  try {
    if (fmt) text = sprintf(fmt, value);
  } catch {
    // A format the formatter rejects must not take the card down.
  }
  return u ? `${text} ${u}` : text;
}

// The channel's printf format as the chart library's number format (d3), for hover labels:
// "%0.2f" -> ".2f", "%+.1e" -> "+.1e", "%g" -> "g", "%d" -> ".0f". Widths and padding are left out.
// A format it cannot translate gives "", the library's own choice.
const PRINTF = /%([-+ 0#]*)(\d*)(?:\.(\d*))?([diufFeEgG])/;
export function chartNumberFormat(fmt) {
  const m = PRINTF.exec(fmt || '');
  if (!m) return '';
  const sign = m[1].includes('+') ? '+' : m[1].includes(' ') ? ' ' : '';
  const type = m[4].toLowerCase();
  if ('diu'.includes(type)) return `${sign}.0f`;
  const precision = m[3] === undefined ? '' : `.${m[3] || '0'}`;
  return `${sign}${precision}${type}`;
}

// Texts the chart library reads as its small HTML: the device's names and units are shown as
// written, nothing in them becomes markup, and in a hover template no "%{" becomes a placeholder.
const TITLE_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;' };
export const titleText = (text) => String(text ?? '').replace(/[&<>]/g, (c) => TITLE_ESCAPES[c]);
const templateText = (text) => titleText(text).replace(/%/g, '&#37;');

// Hover label of a point: time of day, then the value in the channel's format and its unit.
export function hoverTemplate(fmt, unit) {
  const u = unit ? ` ${templateText(unit)}` : '';
  return `%{x|%X}<br>%{y:${chartNumberFormat(fmt)}}${u}<extra></extra>`;
}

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

export const csvFileName = (serial, channel) => `${serial}-ch${channel}.csv`;

// One line per sample shown: the time as received (RFC 3339, zone kept) and the value, empty where
// the device reported no valid number. Gaps are not samples and have no line. from: the first
// entry of the series to write.
export function seriesCsv(series, from = 0) {
  const lines = ['time,value'];
  const n = Math.min(series.x.length, series.y.length);
  for (let i = from; i < n; i++) {
    if (series.x[i] === null) continue;
    lines.push(`${series.x[i]},${series.y[i] === null ? '' : series.y[i]}`);
  }
  return lines.join('\n') + '\n';
}

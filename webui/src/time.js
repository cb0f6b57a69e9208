// Points in time on the page: the program's time texts read as instants (Unix milliseconds), the
// recordings' text form written back, and the labels of a time axis in the computer's own zone.
//
// Charts plot instants, not wall-clock times: a day on which the clocks change then has its real
// length (the repeated hour in autumn is drawn once after the other, not folded back onto itself),
// and only the labels speak local time.

const TIME_TEXT = /^(\d{4})-(\d\d)-(\d\d)[Tt ](\d\d):(\d\d)(?::(\d\d)(?:\.(\d+))?)?\s*(Z|z|[+-]\d\d:?\d\d)?$/;

// RFC 3339 text -> Unix milliseconds, the fraction cut (not rounded) to milliseconds as the
// recordings cut it. A text without a zone is local time. null for anything else.
export function parseTime(text) {
  if (typeof text !== 'string') return null;
  const m = TIME_TEXT.exec(text);
  if (!m) return null;
  const millis = m[7] ? Number(m[7].slice(0, 3).padEnd(3, '0')) : 0;
  const fields = [+m[1], +m[2] - 1, +m[3], +m[4], +m[5], m[6] ? +m[6] : 0, millis];
  if (!m[8]) return new Date(...fields).getTime();
  let offset = 0;
  if (m[8] !== 'Z' && m[8] !== 'z') {
    const digits = m[8].replace(':', '');
    offset = (digits[0] === '-' ? -1 : 1) * (Number(digits.slice(1, 3)) * 60 + Number(digits.slice(3, 5)));
  }
  return Date.UTC(...fields) - offset * 60000;
}

const pad = (n, width = 2) => String(n).padStart(width, '0');

// The zone offset of the computer at that instant: "+01:00", "-05:30", "Z" for UTC.
export function offsetText(ms, utcAsZ = true) {
  const minutes = -new Date(ms).getTimezoneOffset();
  if (minutes === 0 && utcAsZ) return 'Z';
  const sign = minutes < 0 ? '-' : '+';
  const abs = Math.abs(minutes);
  return `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

// "2026-12-16T09:15:02.123+01:00": the form of the recordings' time column, in the computer's zone.
export function recordingTime(ms) {
  const d = new Date(ms);
  return (
    `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}${offsetText(ms)}`
  );
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// A time for a hover label or a range caption: date and time of day, milliseconds when asked.
export function dateTimeText(ms, withMillis = false) {
  const d = new Date(ms);
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}${withMillis ? `.${pad(d.getMilliseconds(), 3)}` : ''}`;
}

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// Tick steps, finest first. Steps up to an hour are counted in real time from a local boundary;
// longer ones in local calendar units, so that "06:00" stays 06:00 on the day the clocks change.
const STEPS = [
  ...[1, 2, 5, 10, 20, 50, 100, 200, 500].map((n) => ({ unit: 'ms', n, ms: n })),
  ...[1, 2, 5, 10, 15, 30].map((n) => ({ unit: 's', n, ms: n * SECOND })),
  ...[1, 2, 5, 10, 15, 30].map((n) => ({ unit: 'min', n, ms: n * MINUTE })),
  { unit: 'h', n: 1, ms: HOUR },
  ...[2, 3, 6, 12].map((n) => ({ unit: 'h', n, ms: n * HOUR })),
  ...[1, 2, 7, 14].map((n) => ({ unit: 'd', n, ms: n * DAY })),
  ...[1, 2, 3, 6].map((n) => ({ unit: 'mo', n, ms: n * 30 * DAY })),
  ...[1, 2, 5, 10, 20, 50, 100].map((n) => ({ unit: 'y', n, ms: n * 365 * DAY })),
];

// A label takes about this many pixels; ticks are spaced so that labels do not touch.
export const TICK_SPACING_PX = 90;
// Approximate width of one label character at the axis font (12 px sans-serif).
const CHAR_PX = 7;

function* instants(from, to, step) {
  if (step.unit === 'ms' || step.unit === 's' || step.unit === 'min' || (step.unit === 'h' && step.n === 1)) {
    // Aligned on the local boundary before `from`; real-time steps after it.
    const offset = new Date(from).getTimezoneOffset() * MINUTE;
    let t = Math.ceil((from - offset) / step.ms) * step.ms + offset;
    for (; t <= to; t += step.ms) {
      // Across a change of the clocks a step can land off the local boundary by the change.
      const local = t - new Date(t).getTimezoneOffset() * MINUTE;
      if (step.unit !== 'ms' && ((local % step.ms) + step.ms) % step.ms !== 0) continue;
      yield t;
    }
    return;
  }
  const start = new Date(from);
  if (step.unit === 'h') {
    for (let day = new Date(start.getFullYear(), start.getMonth(), start.getDate()); day.getTime() <= to; day = new Date(day.getFullYear(), day.getMonth(), day.getDate() + 1)) {
      for (let h = 0; h < 24; h += step.n) {
        const d = new Date(day.getFullYear(), day.getMonth(), day.getDate(), h);
        // An hour the clocks skip does not exist: no tick for it.
        if (d.getHours() !== h) continue;
        if (d.getTime() >= from && d.getTime() <= to) yield d.getTime();
      }
    }
    return;
  }
  if (step.unit === 'd') {
    for (let d = new Date(start.getFullYear(), start.getMonth(), start.getDate()); d.getTime() <= to; d = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1)) {
      // Weeks start on Mondays; the other steps count days of the month.
      const week = Math.floor((d.getTime() + 4 * DAY) / (7 * DAY));
      const ok = step.n >= 7 ? d.getDay() === 1 && week % (step.n / 7) === 0 : (d.getDate() - 1) % step.n === 0;
      if (ok && d.getTime() >= from) yield d.getTime();
    }
    return;
  }
  if (step.unit === 'mo') {
    for (let d = new Date(start.getFullYear(), start.getMonth(), 1); d.getTime() <= to; d = new Date(d.getFullYear(), d.getMonth() + 1, 1)) {
      if (d.getMonth() % step.n === 0 && d.getTime() >= from) yield d.getTime();
    }
    return;
  }
  for (let y = Math.floor(start.getFullYear() / step.n) * step.n; ; y += step.n) {
    const d = new Date(y, 0, 1);
    if (d.getTime() > to) return;
    if (d.getTime() >= from) yield d.getTime();
  }
}

function label(t, step, prev, span) {
  const d = new Date(t);
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  const date = `${MONTHS[d.getMonth()]} ${d.getDate()}`;
  let text;
  switch (step.unit) {
    case 'ms':
      text = `${hm}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
      break;
    case 's':
      text = `${hm}:${pad(d.getSeconds())}`;
      break;
    case 'min':
    case 'h':
      text = hm === '00:00' ? date : hm;
      break;
    case 'd':
      text = date;
      break;
    case 'mo':
      // Over more than a year a month name alone would repeat.
      if (d.getMonth() === 0) text = String(d.getFullYear());
      else text = span > 330 * DAY ? `${MONTHS[d.getMonth()]} ${d.getFullYear()}` : MONTHS[d.getMonth()];
      break;
    default:
      text = String(d.getFullYear());
  }
  // Where the clocks changed since the tick before, the new offset tells the repeated hour apart.
  if (prev !== undefined && step.ms < DAY && new Date(prev).getTimezoneOffset() !== d.getTimezoneOffset()) {
    text += ` ${offsetText(t, false)}`;
  }
  return text;
}

// The ticks of a time axis from `from` to `to` (Unix ms) drawn `widthPx` wide: { vals, texts, step }.
// A tick whose label would reach past the left end of the axis is left out: it would run into
// the lowest label of the value axis.
export function timeTicks(from, to, widthPx) {
  if (!(to > from) || !(widthPx > 0)) return { vals: [], texts: [], step: 0 };
  const wanted = Math.max(2, Math.floor(widthPx / TICK_SPACING_PX));
  const rough = (to - from) / wanted;
  const step = STEPS.find((s) => s.ms >= rough) || STEPS[STEPS.length - 1];
  const vals = [];
  const texts = [];
  let prev;
  for (const t of instants(from, to, step)) {
    const text = label(t, step, prev, to - from);
    prev = t;
    const px = ((t - from) / (to - from)) * widthPx;
    if (px < (text.length * CHAR_PX) / 2) continue;
    vals.push(t);
    texts.push(text);
    if (vals.length > 200) break;
  }
  return { vals, texts, step: step.ms };
}

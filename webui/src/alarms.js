// The alarms as the page knows them: the program's "alarms" message (every rule, module and channel
// known so far with its state), and the times each of them was active while the page listened.
//
//   {"type":"alarms","data":[{"rule":"Temperature>30,hysteresis=0.5","serial":4711,"channel":1,
//     "op":">","limit":30,"clear":29.5,"active":true,"since":"2026-12-16T09:15:02.5+01:00","gone":false}]}
//
// The message carries "since" only while an alarm is active and no end: the page closes an active
// time when a message says the alarm is no longer active (or no longer lists it), at the time the
// message arrives. Active times that ended before the page was opened are not known to it.
import { parseTime } from './time';

// Ended active times kept per rule, module and channel: a page left open for days with an alarm
// that fires every few minutes keeps the newest ones and forgets the oldest.
export const MAX_PERIODS = 200;

export const emptyAlarms = () => ({ entries: [], periods: {} });

// The key of one (rule, module, channel): "serial-channel" holds no line end, so the first one
// divides it from the rule's text, whatever that holds.
export const alarmKey = (rule, serial, channel) => `${serial}-${channel}\n${rule}`;

const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// One entry of the message as the page uses it, or null for an entry it cannot use.
// { key, trace ("serial-channel"), rule, serial, channel, op, limit, clear, active, since (ms or
// null), sinceText, gone }
export function alarmEntry(raw) {
  if (!raw || typeof raw !== 'object') return null;
  const serial = raw.serial;
  const channel = raw.channel;
  if (!Number.isInteger(serial) || serial < 0 || !Number.isInteger(channel) || channel < 1) return null;
  if (raw.op !== '>' && raw.op !== '<') return null;
  const limit = finite(raw.limit);
  if (limit === null) return null;
  const rule = String(raw.rule ?? '');
  const active = raw.active === true;
  const since = active ? parseTime(raw.since) : null;
  return {
    key: alarmKey(rule, serial, channel),
    trace: `${serial}-${channel}`,
    rule,
    serial,
    channel,
    op: raw.op,
    limit,
    clear: finite(raw.clear) ?? limit,
    active,
    since,
    sinceText: active && typeof raw.since === 'string' ? raw.since : '',
    gone: raw.gone === true,
  };
}

// An ended time is kept only when it has a length; the newest MAX_PERIODS of a key.
function closed(list, from, to) {
  const out = list.filter((p) => p.to !== null);
  if (to > from) out.push({ from, to });
  return out.length > MAX_PERIODS ? out.slice(out.length - MAX_PERIODS) : out;
}

// The alarms after a message. prev: the alarms before it; data: the message's list; now: when it
// arrived (ms). A list that is not a list changes nothing.
//
// periods: key -> [{ from, to }] oldest first, `to` null for the time still active (at most one,
// the last). An alarm active with a "since" other than that of its open time fired again between
// two messages: the open time ends where the new one starts.
export function applyAlarms(prev, data, now) {
  if (!Array.isArray(data)) return prev;
  const entries = [];
  const seen = new Set();
  for (const raw of data) {
    const e = alarmEntry(raw);
    if (!e || seen.has(e.key)) continue;
    seen.add(e.key);
    entries.push(e);
  }
  const periods = {};
  const byKey = new Map(entries.map((e) => [e.key, e]));
  for (const [key, list] of Object.entries(prev.periods)) {
    const open = list.length && list[list.length - 1].to === null ? list[list.length - 1] : null;
    const e = byKey.get(key);
    if (!open) periods[key] = list;
    else if (e && e.active && e.since === open.from) periods[key] = list;
    else if (e && e.active && e.since !== null) periods[key] = closed(list, open.from, Math.max(open.from, Math.min(now, e.since)));
    else periods[key] = closed(list, open.from, Math.max(open.from, now));
  }
  for (const e of entries) {
    if (!e.active || e.since === null) continue;
    const list = periods[e.key] || [];
    const last = list[list.length - 1];
    if (last && last.to === null) continue;
    periods[e.key] = [...list, { from: e.since, to: null }];
  }
  for (const key of Object.keys(periods)) if (periods[key].length === 0) delete periods[key];
  return { entries, periods };
}

// What a chart draws for one of its traces: the limits of the rules on its channel and the times
// the channel had an active alarm, merged where they overlap.
// -> { limits: [{ op, limit, active, gone, rules }], periods: [{ from, to (null: still active) }] }
export function traceMarks(alarms, trace) {
  const limits = [];
  const spans = [];
  for (const e of alarms.entries) {
    if (e.trace !== trace) continue;
    const same = limits.find((l) => l.op === e.op && l.limit === e.limit);
    if (same) {
      same.active = same.active || e.active;
      same.gone = same.gone || (e.active && e.gone);
      same.rules.push(e.rule);
    } else limits.push({ op: e.op, limit: e.limit, active: e.active, gone: e.active && e.gone, rules: [e.rule] });
  }
  for (const [key, list] of Object.entries(alarms.periods)) {
    if (!key.startsWith(`${trace}\n`)) continue;
    spans.push(...list);
  }
  spans.sort((a, b) => a.from - b.from);
  const periods = [];
  for (const p of spans) {
    const last = periods[periods.length - 1];
    if (last && (last.to === null || p.from <= last.to)) {
      if (last.to !== null) last.to = p.to === null ? null : Math.max(last.to, p.to);
    } else periods.push({ ...p });
  }
  return { limits, periods };
}

// Whether two traces' marks draw the same.
export function sameMarks(a, b) {
  if (a === b) return true;
  if (!a || !b || a.limits.length !== b.limits.length || a.periods.length !== b.periods.length) return false;
  return (
    a.limits.every((l, i) => l.op === b.limits[i].op && l.limit === b.limits[i].limit && l.active === b.limits[i].active && l.gone === b.limits[i].gone) &&
    a.periods.every((p, i) => p.from === b.periods[i].from && p.to === b.periods[i].to)
  );
}

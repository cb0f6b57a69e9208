// The time ranges above the charts: Live, then the past ranges the recordings answer.

const HOUR = 3600 * 1000;
const DAY = 24 * HOUR;

export const RANGES = [
  { name: 'live', label: 'Live' },
  { name: '1h', label: '1 h', ms: HOUR },
  { name: '6h', label: '6 h', ms: 6 * HOUR },
  { name: '24h', label: '24 h', ms: DAY },
  { name: '7d', label: '7 d', ms: 7 * DAY },
  { name: '30d', label: '30 d', ms: 30 * DAY },
  { name: 'all', label: 'All' },
];

// The times of a past range chosen now; `all` spans every recorded module.
export function rangeTimes(name, modules, now = Date.now()) {
  const r = RANGES.find((x) => x.name === name);
  if (!r || name === 'live') return { from: null, to: null };
  if (r.ms) return { from: now - r.ms, to: now };
  const list = Object.values(modules);
  const first = Math.min(...list.map((m) => m.first).filter((t) => t > 0), now - HOUR);
  const last = Math.max(...list.map((m) => m.last), first + 1000);
  return { from: first, to: last + 1 };
}


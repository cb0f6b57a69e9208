// The page's side of the recordings: the program's history routes, the past ranges above the
// charts, and the recorded past that a live chart shows at once when it is opened.
//
//   GET /history/modules   every recorded module; 404 when the program records nothing
//   GET /history?serial=S&channel=N&from=T1&to=T2&buckets=B
//                          the readings in [T1, T2) when there are at most B of them, otherwise B
//                          buckets of equal width with their minimum, maximum, mean and count
import { HISTORY_MAX } from './redux/deviceReducer';
import { historyFill, historyModules } from './redux/actions';

export { RANGES, rangeTimes } from './ranges';

const DAY = 24 * 3600 * 1000;

// The most buckets the route hands out in one answer.
export const MAX_BUCKETS = 20000;
// A live chart looks this far back at most for its recorded past.
export const LIVE_LOOKBACK_MS = DAY;
// Recorded data is asked for by this many requests at a time at most: a page with many charts
// opens without a storm of requests, charts in view first.
const CONCURRENT = 4;

let base = '';
let dispatch = () => {};

// development: the page comes from the bundler's server; the program listens on its first port.
export function startHistory(dispatchFn, development = false) {
  dispatch = dispatchFn;
  base = development ? 'http://localhost:8787' : '';
}

let running = 0;
const waiting = [];
function limited(job) {
  return new Promise((resolve, reject) => {
    const run = () => {
      running += 1;
      job()
        .then(resolve, reject)
        .finally(() => {
          running -= 1;
          if (waiting.length) waiting.shift()();
        });
    };
    if (running < CONCURRENT) run();
    else waiting.push(run);
  });
}

// Asks for the recorded modules; the answer goes to the store (null: the program records nothing).
// A failure (the program not reachable) leaves the status as it was.
export async function loadModules(fetchFn = globalThis.fetch) {
  try {
    const res = await fetchFn(`${base}/history/modules`, { cache: 'no-store' });
    if (res.status === 404) {
      dispatch(historyModules(null));
      return;
    }
    if (!res.ok) return;
    const body = await res.json();
    dispatch(historyModules(Array.isArray(body?.modules) ? body.modules : []));
  } catch {
    // Not reachable now; asked again on the next connection.
  }
}

// An answer of the history route as the chart draws it (see figures.js).
export function toData(answer) {
  const points = Array.isArray(answer?.points) ? answer.points : [];
  const num = (v) => (typeof v === 'number' ? v : null);
  if (answer?.kind === 'buckets') {
    const n = points.length;
    const data = { kind: 'buckets', width: Number(answer.width) || 0, t: new Array(n), min: new Array(n), max: new Array(n), mean: new Array(n), count: new Array(n) };
    points.forEach((p, i) => {
      data.t[i] = p[0];
      data.min[i] = num(p[1]);
      data.max[i] = num(p[2]);
      data.mean[i] = num(p[3]);
      data.count[i] = Number(p[4]) || 0;
    });
    return data;
  }
  return { kind: 'readings', x: points.map((p) => p[0]), y: points.map((p) => num(p[1])) };
}

async function historyAnswer({ serial, channel, from, to, buckets }, fetchFn = globalThis.fetch) {
  const q = new URLSearchParams({ serial, channel, from: Math.floor(from), to: Math.ceil(to), buckets: Math.max(1, Math.min(MAX_BUCKETS, buckets)) });
  const res = await limited(() => fetchFn(`${base}/history?${q}`, { cache: 'no-store' }));
  if (!res.ok) throw new Error(`history: ${res.status}`);
  return res.json();
}

export const fetchHistory = async (query) => toData(await historyAnswer(query));

const filled = new Set();

// The recorded past of a live chart's channel, once per page: its last HISTORY_MAX readings
// before now, looked for over a widening span (10 min, 1 h, 6 h, 24 h) until there are enough.
export async function liveFill(key, now = Date.now()) {
  if (filled.has(key)) return;
  filled.add(key);
  const [serial, channel] = key.split('-');
  try {
    for (let span = 10 * 60 * 1000; ; span = Math.min(span * 6, LIVE_LOOKBACK_MS)) {
      const answer = await historyAnswer({ serial, channel, from: now - span, to: now, buckets: MAX_BUCKETS });
      let points = answer.points || [];
      if (answer.kind === 'buckets') {
        // More readings than one answer holds: narrow down to the buckets that hold the last ones.
        let n = 0;
        let i = points.length - 1;
        for (; i > 0 && n < HISTORY_MAX; i--) n += points[i][4] || 0;
        const narrow = await historyAnswer({ serial, channel, from: points[i][0], to: now, buckets: MAX_BUCKETS });
        if (narrow.kind !== 'readings') return;
        points = narrow.points || [];
      } else if (points.length < HISTORY_MAX && span < LIVE_LOOKBACK_MS) {
        continue;
      }
      if (points.length) dispatch(historyFill(serial, channel, points.slice(-HISTORY_MAX)));
      return;
    }
  } catch {
    // The chart shows what arrives from now on; a later page load tries again.
  }
}

// Forgets which channels were filled (the program restarted: it may record now, or not).
export function forgetFills() {
  filled.clear();
}

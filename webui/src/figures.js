// The figures under a chart: minimum, maximum, mean, last value and number of valid readings of
// each trace, over the part of the chart in view.
//
// A trace's data is one of two kinds, as the chart draws it:
//   readings: { kind: 'readings', x: [ms | null], y: [number | null] } — x null is a gap, a y that
//             is no finite number a reading without a valid value;
//   buckets:  { kind: 'buckets', width, t: [start ms], min, max, mean, count } — one entry per
//             bucket of `width` ms, null figures and count 0 for a bucket without a valid reading.
// A bucket is in view when its middle is.

export const inView = (t, range) => t !== null && (!range || (t >= range[0] && t <= range[1]));

// { min, max, mean, last, count }; the four values are undefined when count is 0.
export function figuresOf(data, range) {
  let min = Infinity;
  let max = -Infinity;
  let sum = 0;
  let count = 0;
  let last;
  if (data && data.kind === 'readings') {
    const { x, y } = data;
    for (let i = 0; i < x.length; i++) {
      const v = y[i];
      if (!inView(x[i], range) || typeof v !== 'number' || !Number.isFinite(v)) continue;
      if (v < min) min = v;
      if (v > max) max = v;
      sum += v;
      count += 1;
      last = v;
    }
  } else if (data && data.kind === 'buckets') {
    const half = data.width / 2;
    for (let i = 0; i < data.t.length; i++) {
      const n = data.count[i];
      if (!n || !inView(data.t[i] + half, range)) continue;
      if (data.min[i] < min) min = data.min[i];
      if (data.max[i] > max) max = data.max[i];
      sum += data.mean[i] * n;
      count += n;
      last = data.mean[i];
    }
  }
  if (count === 0) return { count: 0 };
  return { min, max, mean: sum / count, last, count };
}

// The x extent of the data, gaps left out: [first, last] or null.
export function extentOf(data) {
  if (!data) return null;
  const xs = data.kind === 'buckets' ? data.t : data.x;
  let first = null;
  let last = null;
  for (const t of xs) {
    if (t === null) continue;
    if (first === null || t < first) first = t;
    if (last === null || t > last) last = t;
  }
  if (first === null) return null;
  return data.kind === 'buckets' ? [first, last + data.width] : [first, last];
}

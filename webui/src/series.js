// The history of one channel: two parallel lists, x (sample times, Unix milliseconds) and y (values;
// NaN or an infinity where the device reported no valid number, null where the recordings name no
// value). A gap entry (x and y both null) marks time nobody measured: the connection was lost or
// the device left. The chart breaks its line at a null, so a
// gap is drawn as a gap and never as a straight line across it.

export const isGap = (series, i) => series.x[i] === null;

// The time of the newest sample, gap entries skipped; undefined when there is none.
export function lastTime(series) {
  for (let i = series.x.length - 1; i >= 0; i--) if (series.x[i] !== null) return series.x[i];
  return undefined;
}

// Marks a gap after the newest sample. Nothing to mark before the first sample or right after
// another gap.
export function appendGap(series) {
  const n = series.x.length;
  if (n === 0 || series.x[n - 1] === null) return false;
  series.x.push(null);
  series.y.push(null);
  return true;
}

// Index of the first entry to show so that `count` samples (gap entries not counted) are shown.
export function shownFrom(series, count) {
  let samples = 0;
  for (let i = series.x.length - 1; i >= 0; i--) {
    if (series.x[i] !== null && ++samples === count) return i;
  }
  return 0;
}

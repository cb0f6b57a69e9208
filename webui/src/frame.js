// Chart redraws wait for the next animation frame and run there: the readings of several devices
// that arrive close together are drawn before the same paint, and a hidden page draws nothing
// until it is shown again.
//
// Each job runs in a task of its own, and a frame runs jobs only until its budget is spent, leaving
// the rest to the next frames: a second's worth of redraws of many charts is spread over a few
// frames instead of one long task that stalls scrolling and hovering. A task of its own per job,
// because react-plotly hands the figure to plotly in a promise callback: the drawing happens after
// the job returns, and only the next task sees the time it took.
//
// Redraws for new readings take at most a share of the main thread (REDRAW_SHARE): when the charts
// in view would need more (many charts, fast modules, a slow machine), each of them redraws less
// often, every `spacing` ms, with all its readings at once. The spacing follows the measured cost:
// the charts that asked for a redraw in the last second times the mean time of a redraw, over the
// share. Urgent
// jobs (a chart coming into view, a zoom, a resize) are never held back.
import { unstable_batchedUpdates } from 'react-dom';

export const FRAME_BUDGET_MS = 12;
export const REDRAW_SHARE = 0.25;
// Even on a machine far too slow for the page, a chart in view shows its readings this often.
export const MAX_SPACING_MS = 5000;
const WINDOW_MS = 1000;

function defaultNextTask() {
  if (typeof MessageChannel === 'undefined') return (fn) => setTimeout(fn, 0);
  // Unlike a timer, a message is not held back by the browser's minimum delay for nested timers.
  const channel = new MessageChannel();
  const queue = [];
  channel.port1.onmessage = () => queue.shift()();
  return (fn) => {
    queue.push(fn);
    channel.port2.postMessage(null);
  };
}

export function createFrameQueue({
  requestFrame = (fn) => requestAnimationFrame(fn),
  nextTask = defaultNextTask(),
  now = () => performance.now(),
  batch = unstable_batchedUpdates,
  budgetMs = FRAME_BUDGET_MS,
  share = REDRAW_SHARE,
  timers = globalThis,
} = {}) {
  // Charts coming into view go first: drawing one nobody has seen yet matters more than
  // redrawing one already on screen, and when readings keep the queue full the first ones
  // must not wait behind the others.
  const first = new Set();
  const pending = new Set();
  // Jobs held back by the spacing: job -> the time it may run.
  const waiting = new Map();
  // When each job last ran (weak: the jobs of charts that are gone are forgotten with them).
  const lastRun = new WeakMap();
  // busy: a frame has been asked for, or jobs of the current frame are still running.
  let busy = false;
  let frameStart = 0;
  let spacing = 0;
  // The mean time of a job (a moving average) and the jobs that asked to run, not urgently, in the
  // current measuring window.
  let meanCost = 0;
  let windowStart = now();
  let askers = new Set();
  let wake = null;

  function measure(cost) {
    meanCost = meanCost === 0 ? cost : 0.8 * meanCost + 0.2 * cost;
  }

  function tick() {
    const t = now();
    if (t - windowStart < WINDOW_MS) return;
    spacing = Math.min(MAX_SPACING_MS, (askers.size * meanCost) / share);
    windowStart = t;
    askers = new Set();
  }

  function ask() {
    if (!busy) {
      busy = true;
      requestFrame(startFrame);
    }
  }

  function release() {
    wake = null;
    const t = now();
    let next = Infinity;
    for (const [job, at] of waiting) {
      if (at <= t) {
        waiting.delete(job);
        pending.add(job);
      } else next = Math.min(next, at);
    }
    if (next !== Infinity) wake = timers.setTimeout(release, next - t);
    if (pending.size > 0) ask();
  }

  function hold(job, at) {
    waiting.set(job, at);
    if (wake !== null) timers.clearTimeout(wake);
    release();
  }

  function runOne() {
    const queue = first.size > 0 ? first : pending;
    const next = queue.values().next();
    if (next.done) {
      busy = false;
      return;
    }
    const job = next.value;
    queue.delete(job);
    const start = now();
    lastRun.set(job, start);
    batch(job);
    nextTask(() => {
      measure(now() - start);
      if (first.size + pending.size === 0) busy = false;
      else if (now() - frameStart < budgetMs) runOne();
      else requestFrame(startFrame);
    });
  }

  // The jobs run in the tasks after the frame, not in its animation callback: the frame's paint
  // (showing what a click or a key changed) does not wait for them.
  function startFrame() {
    frameStart = now();
    nextTask(runOne);
  }

  return {
    // A job scheduled again before it runs runs once, in the place of its first scheduling.
    // urgent: ahead of the jobs that are not, and never held back by the spacing.
    onNextFrame(job, urgent = false) {
      if (urgent) {
        waiting.delete(job);
        pending.delete(job);
        first.add(job);
      } else {
        tick();
        askers.add(job);
        if (first.has(job) || pending.has(job) || waiting.has(job)) return;
        const at = (lastRun.get(job) ?? -Infinity) + spacing;
        if (at > now()) {
          hold(job, at);
          return;
        }
        pending.add(job);
      }
      ask();
    },
    cancelFrameJob(job) {
      first.delete(job);
      pending.delete(job);
      waiting.delete(job);
    },
    // The spacing of redraws now, in ms (for tests).
    spacing: () => spacing,
  };
}

let shared = null;
const queue = () => shared || (shared = createFrameQueue());

export const onNextFrame = (job, urgent = false) => queue().onNextFrame(job, urgent);
export const cancelFrameJob = (job) => queue().cancelFrameJob(job);

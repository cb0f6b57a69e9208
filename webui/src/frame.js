// Chart redraws wait for the next animation frame and run there: the readings of several devices
// that arrive close together are drawn before the same paint, and a hidden page draws nothing
// until it is shown again.
//
// Each job runs in a task of its own, and a frame runs jobs only until its budget is spent, leaving
// the rest to the next frames: a second's worth of redraws of many charts is spread over a few
// frames instead of one long task that stalls scrolling and hovering. A task of its own per job,
// because react-plotly hands the figure to plotly in a promise callback: the drawing happens after
// the job returns, and only the next task sees the time it took.
import { unstable_batchedUpdates } from 'react-dom';

export const FRAME_BUDGET_MS = 12;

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
} = {}) {
  // Charts coming into view go first: drawing one nobody has seen yet matters more than
  // redrawing one already on screen, and when readings keep the queue full the first ones
  // must not wait behind the others.
  const first = new Set();
  const pending = new Set();
  // busy: a frame has been asked for, or jobs of the current frame are still running.
  let busy = false;
  let frameStart = 0;

  function runOne() {
    const queue = first.size > 0 ? first : pending;
    const next = queue.values().next();
    if (next.done) {
      busy = false;
      return;
    }
    queue.delete(next.value);
    batch(next.value);
    nextTask(() => {
      if (first.size + pending.size === 0) busy = false;
      else if (now() - frameStart < budgetMs) runOne();
      else requestFrame(startFrame);
    });
  }

  function startFrame() {
    frameStart = now();
    runOne();
  }

  return {
    // A job scheduled again before it runs runs once, in the place of its first scheduling.
    // urgent: ahead of the jobs that are not.
    onNextFrame(job, urgent = false) {
      (urgent ? first : pending).add(job);
      if (!busy) {
        busy = true;
        requestFrame(startFrame);
      }
    },
    cancelFrameJob(job) {
      first.delete(job);
      pending.delete(job);
    },
  };
}

let shared = null;
const queue = () => shared || (shared = createFrameQueue());

export const onNextFrame = (job, urgent = false) => queue().onNextFrame(job, urgent);
export const cancelFrameJob = (job) => queue().cancelFrameJob(job);

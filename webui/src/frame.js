// Chart redraws wait for the next animation frame and run there together, in one React batch: the
// readings of several devices that arrive close together then cost one style, layout and paint pass
// of the page instead of one each, and a hidden page draws nothing until it is shown again.
import { unstable_batchedUpdates } from 'react-dom';

const pending = new Set();
let frame = null;

function runPending() {
  frame = null;
  const jobs = [...pending];
  pending.clear();
  unstable_batchedUpdates(() => {
    for (const job of jobs) job();
  });
}

// A job scheduled twice before the frame runs once.
export function onNextFrame(job) {
  pending.add(job);
  if (frame === null) frame = requestAnimationFrame(runPending);
}

export function cancelFrameJob(job) {
  pending.delete(job);
}

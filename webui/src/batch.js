// Readings come in many small messages (one per module and reading: with fifteen modules, dozens a
// second), and every change of the store makes every chart and card ask whether it concerns them.
// Readings therefore reach the store in batches, one dispatch at most every BATCH_MS: the page
// works its views out once per batch instead of once per reading. Everything else (the device list,
// the greeting's last readings, the alarms) goes at once, after the readings that came before it.
import { RT_DATA, batch } from './redux/actions';

export const BATCH_MS = 100;

export function createBatcher(dispatch, { delayMs = BATCH_MS, timers = globalThis } = {}) {
  let queue = [];
  let timer = null;

  function flush() {
    if (timer !== null) {
      timers.clearTimeout(timer);
      timer = null;
    }
    if (queue.length === 0) return;
    const actions = queue;
    queue = [];
    dispatch(actions.length === 1 ? actions[0] : batch(actions));
  }

  return {
    dispatch(action) {
      queue.push(action);
      if (action.type !== RT_DATA) flush();
      else if (timer === null) timer = timers.setTimeout(flush, delayMs);
    },
    // Hands over what is waiting at once: before anything that must come after it in order (the
    // connection's loss, which breaks every line after the readings received before it).
    flush,
    stop() {
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      queue = [];
    },
  };
}

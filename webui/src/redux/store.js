// The application's one store. The arrangement of the charts is read from the browser's storage
// when the store is made and written back whenever it changes (at most every SAVE_DELAY_MS).
import { createStore } from 'redux';
import deviceReducer, { createInitialState } from './deviceReducer';
import { loadArrangement, saveArrangement } from '../storage';

// A drag of a tile changes the arrangement many times a second; the storage gets the last one.
export const SAVE_DELAY_MS = 300;

const browserStorage = () => {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
};

export function makeStore(storage = browserStorage(), timers = globalThis) {
  const store = createStore(deviceReducer, createInitialState(loadArrangement(storage)));
  let saved = store.getState().arrangement;
  let timer = null;
  store.subscribe(() => {
    if (store.getState().arrangement === saved || timer !== null) return;
    timer = timers.setTimeout(() => {
      timer = null;
      saved = store.getState().arrangement;
      saveArrangement(storage, saved);
    }, SAVE_DELAY_MS);
  });
  return store;
}

const store = makeStore();
export default store;

// The application's one store.
import { createStore } from 'redux';
import deviceReducer from './deviceReducer';

export function makeStore() {
  return createStore(deviceReducer);
}

const store = makeStore();
export default store;

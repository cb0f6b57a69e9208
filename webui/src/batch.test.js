import { describe, expect, it } from 'vitest';
import { createBatcher } from './batch';
import { BATCH, connection, devList, rtData } from './redux/actions';
import { makeStore } from './redux/store';

const memoryStorage = () => {
  const items = new Map();
  return { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, String(v)) };
};
const time = (s) => `2021-07-13T17:00:0${s}+02:00`;
const device = { Serial: 7, Name: 'Dev7', SwVers: 'v1', Address: 'a', Channels: { 1: { Nb: 1, Name: 'ch1', Unit: 'V', Fmt: '%g' } } };

describe('message batches', () => {
  // Timers the test fires by hand.
  const fakeTimers = () => {
    const pending = new Map();
    let id = 0;
    return {
      pending,
      setTimeout: (fn) => {
        pending.set(++id, fn);
        return id;
      },
      clearTimeout: (t) => pending.delete(t),
      fire() {
        const fns = [...pending.values()];
        pending.clear();
        fns.forEach((fn) => fn());
      },
    };
  };

  it('hands the actions of one window to the store in one dispatch, in their order, with the same result', () => {
    const timers = fakeTimers();
    const store = makeStore(memoryStorage(), fakeTimers());
    const direct = makeStore(memoryStorage(), fakeTimers());
    const changes = [];
    store.subscribe(() => changes.push(store.getState()));
    const b = createBatcher(store.dispatch, { timers });
    store.dispatch(connection('connected'));
    store.dispatch(devList({ 7: device }));
    direct.dispatch(connection('connected'));
    direct.dispatch(devList({ 7: device }));
    changes.length = 0;
    const actions = [
      rtData(7, { 1: [{ value: 1, time: time(1) }] }),
      rtData(7, { 1: [{ value: 2, time: time(2) }] }),
      rtData(7, { 1: [{ value: 3, time: time(3) }] }),
    ];
    actions.forEach((a) => b.dispatch(a));
    actions.forEach((a) => direct.dispatch(a));
    expect(changes).toHaveLength(0);
    // One timer for the whole window.
    expect(timers.pending.size).toBe(1);
    timers.fire();
    expect(changes).toHaveLength(1);
    const got = store.getState();
    const want = direct.getState();
    expect(got.data['7']['1'].y).toEqual([1, 2, 3]);
    expect(got.data).toEqual(want.data);
    expect(got['7-1']).toBe(3);
    expect(got.dev_list).toEqual(want.dev_list);
    expect(got.link).toBe('online');
  });

  it('hands anything but readings over at once, after the readings that came before it', () => {
    const timers = fakeTimers();
    const seen = [];
    const b = createBatcher((a) => seen.push(a), { timers });
    b.dispatch(devList({ 7: device }));
    expect(seen.map((a) => a.type)).toEqual(['DEV_LIST']);
    b.dispatch(rtData(7, {}));
    b.dispatch(rtData(8, {}));
    expect(seen).toHaveLength(1);
    b.dispatch(devList({}));
    expect(seen[1].type).toBe(BATCH);
    expect(seen[1].actions.map((a) => a.type)).toEqual(['RT_DATA', 'RT_DATA', 'DEV_LIST']);
    expect(timers.pending.size).toBe(0);
  });

  it('passes a lone action as it is, flushes at once when asked, and drops what waits when stopped', () => {
    const timers = fakeTimers();
    const seen = [];
    const b = createBatcher((a) => seen.push(a), { timers });
    b.dispatch(rtData(1, {}));
    timers.fire();
    expect(seen.map((a) => a.type)).toEqual(['RT_DATA']);
    b.dispatch(rtData(1, {}));
    b.dispatch(rtData(2, {}));
    b.flush();
    expect(seen[1].type).toBe(BATCH);
    expect(seen[1].actions.map((a) => a.serial)).toEqual([1, 2]);
    expect(timers.pending.size).toBe(0);
    b.dispatch(rtData(3, {}));
    b.stop();
    timers.fire();
    b.flush();
    expect(seen).toHaveLength(2);
  });
});

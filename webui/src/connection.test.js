import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Connection, RECONNECT_MS, wsAddress } from './connection';

describe('wsAddress', () => {
  it.each([
    [{ hostname: 'localhost', port: '8787' }, false, 'ws://localhost:8787/ws'],
    [{ hostname: '127.0.0.1', port: '' }, false, 'ws://127.0.0.1/ws'],
    [{ hostname: '[::1]', port: '9000' }, false, 'ws://[::1]:9000/ws'],
    [{ hostname: 'example.test', port: '3000' }, true, 'ws://localhost:8787/ws'],
  ])('%o dev=%s -> %s', (location, dev, want) => {
    expect(wsAddress(location, dev)).toBe(want);
  });
});

// A socket whose events the test fires by hand.
class FakeSocket {
  static all = [];
  constructor(url) {
    this.url = url;
    this.closed = false;
    FakeSocket.all.push(this);
  }
  close() {
    this.closed = true;
  }
}

describe('Connection', () => {
  let logs;
  let messages;
  let states;
  let conn;
  beforeEach(() => {
    vi.useFakeTimers();
    FakeSocket.all = [];
    logs = [];
    messages = [];
    states = [];
    conn = new Connection({
      url: 'ws://h:1/ws',
      onMessage: (t) => messages.push(t),
      onState: (s) => states.push(s),
      WebSocketImpl: FakeSocket,
      timers: globalThis,
      log: (...a) => logs.push(a[0]),
    });
  });
  afterEach(() => vi.useRealTimers());

  it('connects at start and routes messages', () => {
    conn.start();
    expect(FakeSocket.all).toHaveLength(1);
    expect(FakeSocket.all[0].url).toBe('ws://h:1/ws');
    expect(conn.wsConState).toBe('connecting');
    FakeSocket.all[0].onopen();
    FakeSocket.all[0].onmessage({ data: 'hello' });
    expect(conn.wsConState).toBe('connected');
    expect(messages).toEqual(['hello']);
    expect(logs).toEqual(['create WebSocket', 'Socket Connected']);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('retries every 2.5 s with one timer until a socket opens', () => {
    conn.start();
    const first = FakeSocket.all[0];
    first.onerror(new Error('refused'));
    first.onclose({ code: 1006 });
    expect(conn.wsConState).toBe('disconnected');
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(RECONNECT_MS - 1);
    expect(FakeSocket.all).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.all).toHaveLength(2);
    expect(vi.getTimerCount()).toBe(0);
    // The second attempt fails too: exactly one timer again, the next attempt 2.5 s later.
    FakeSocket.all[1].onerror(new Error('refused'));
    FakeSocket.all[1].onclose({ code: 1006 });
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(RECONNECT_MS);
    expect(FakeSocket.all).toHaveLength(3);
    FakeSocket.all[2].onopen();
    vi.advanceTimersByTime(10 * RECONNECT_MS);
    expect(FakeSocket.all).toHaveLength(3);
    expect(conn.wsConState).toBe('connected');
    expect(logs.filter((l) => l === 'create WebSocket')).toHaveLength(3);
    expect(logs).toContain('Socket Error: ');
    expect(logs).toContain('Socket Closed Connection: ');
  });

  it('starts the timer when an open connection closes', () => {
    conn.start();
    FakeSocket.all[0].onopen();
    FakeSocket.all[0].onclose({ code: 1001 });
    expect(conn.wsConState).toBe('disconnected');
    vi.advanceTimersByTime(RECONNECT_MS);
    expect(FakeSocket.all).toHaveLength(2);
    expect(conn.wsConState).toBe('connecting');
    // The page hears each change once, in order; the repeated "disconnected" of start() is none.
    expect(states).toEqual(['connecting', 'connected', 'disconnected', 'connecting']);
  });

  // Transitions of connectionChange alone, from a given state with or without a running timer.
  it.each([
    { from: 'connected', to: 'error', timerAfter: 1 },
    { from: 'connecting', to: 'disconnected', timerAfter: 1 },
    { from: 'closed', to: 'error', timerAfter: 0 },
    { from: 'closed', to: 'disconnected', timerAfter: 0 },
    { from: 'error', to: 'connecting', timer: true, timerAfter: 0 },
    { from: 'error', to: 'disconnected', timer: true, timerAfter: 1 },
    { from: 'disconnected', to: 'closed', timer: true, timerAfter: 0 },
    { from: 'disconnected', to: 'disconnected', timerAfter: 0 },
  ])('$from -> $to (timer running: $timer)', ({ from, to, timer, timerAfter }) => {
    conn.wsConState = from;
    if (timer) conn.timer = setInterval(() => {}, RECONNECT_MS);
    conn.connectionChange(to);
    expect(conn.wsConState).toBe(to);
    expect(vi.getTimerCount()).toBe(timerAfter);
  });

  it('stop closes the socket and no later event starts a timer', () => {
    conn.start();
    const s = FakeSocket.all[0];
    s.onopen();
    conn.stop();
    expect(s.closed).toBe(true);
    expect(conn.wsConState).toBe('closed');
    expect([s.onopen, s.onclose, s.onerror, s.onmessage]).toEqual([null, null, null, null]);
    conn.connectionChange('error');
    vi.advanceTimersByTime(5 * RECONNECT_MS);
    expect(FakeSocket.all).toHaveLength(1);
  });
});

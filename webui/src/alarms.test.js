import { describe, expect, it } from 'vitest';
import { MAX_PERIODS, alarmEntry, alarmKey, applyAlarms, emptyAlarms, traceMarks } from './alarms';
import { makeStore } from './redux/store';
import { alarms, devList } from './redux/actions';
import { activeAlarms, channelAlarm, channelAlarmRules, moduleAlarm } from './redux/selectors';
import { wsMessage } from './messages';
import { parseTime } from './time';

const RULE = 'Temperature>30,hysteresis=0.5';
const T0 = parseTime('2026-12-16T09:15:02.5+01:00');
const sinceText = (ms) => new Date(ms).toISOString().replace('Z', '+00:00');
// One entry as the program writes it; active with `since` (ms) when given.
const entry = ({ rule = RULE, serial = 4711, channel = 1, op = '>', limit = 30, clear = 29.5, since = null, gone = false } = {}) => ({
  rule,
  serial,
  channel,
  op,
  limit,
  clear,
  active: since !== null,
  ...(since !== null ? { since: sinceText(since) } : {}),
  gone,
});
const key = alarmKey(RULE, 4711, 1);

describe('an entry of the message', () => {
  it.each([
    { name: 'active, with its time', raw: entry({ since: T0 }), want: { trace: '4711-1', op: '>', limit: 30, clear: 29.5, active: true, since: T0, gone: false } },
    { name: 'the time of the message as written', raw: { ...entry(), active: true, since: '2026-12-16T09:15:02.5+01:00' }, want: { since: T0, sinceText: '2026-12-16T09:15:02.5+01:00' } },
    { name: 'not active: no time, even if one is sent', raw: { ...entry(), since: sinceText(T0) }, want: { active: false, since: null } },
    { name: 'module gone', raw: entry({ since: T0, gone: true }), want: { gone: true } },
    { name: 'below, without a clear level', raw: { ...entry({ op: '<', limit: -5 }), clear: undefined }, want: { op: '<', limit: -5, clear: -5 } },
    { name: 'an active alarm with an unreadable time', raw: { ...entry(), active: true, since: 'yesterday' }, want: { active: true, since: null } },
  ])('$name', ({ raw, want }) => expect(alarmEntry(raw)).toMatchObject(want));

  it.each([
    ['no object', 3],
    ['a serial that is no number', { ...entry(), serial: '4711' }],
    ['channel 0', entry({ channel: 0 })],
    ['an unknown operator', entry({ op: '>=' })],
    ['a limit that is no number', entry({ limit: null })],
  ])('%s is left out', (name, raw) => expect(alarmEntry(raw)).toBeNull());
});

describe('the active times', () => {
  // Each row: messages in order, as [time received, entries]; the periods of the one key after them.
  const at = (s) => T0 + s * 1000;
  it.each([
    { name: 'fired: open from its time', steps: [[at(1), [entry({ since: T0 })]]], want: [{ from: T0, to: null }] },
    { name: 'the same state again changes nothing', steps: [[at(1), [entry({ since: T0 })]], [at(5), [entry({ since: T0 })]]], want: [{ from: T0, to: null }] },
    { name: 'cleared: closed when the page heard it', steps: [[at(1), [entry({ since: T0 })]], [at(9), [entry()]]], want: [{ from: T0, to: at(9) }] },
    {
      name: 'fired again between two messages: the old time ends where the new one starts',
      steps: [[at(1), [entry({ since: T0 })]], [at(30), [entry({ since: at(20) })]]],
      want: [{ from: T0, to: at(20) }, { from: at(20), to: null }],
    },
    { name: 'no longer listed (the program restarted): closed', steps: [[at(1), [entry({ since: T0 })]], [at(4), []]], want: [{ from: T0, to: at(4) }] },
    { name: 'gone stays active', steps: [[at(1), [entry({ since: T0 })]], [at(4), [entry({ since: T0, gone: true })]]], want: [{ from: T0, to: null }] },
    { name: 'never active: nothing', steps: [[at(1), [entry()]], [at(2), [entry()]]], want: undefined },
    { name: 'a clear heard before the time it fired ends with no length', steps: [[at(-10), [entry({ since: T0 })]], [at(-5), [entry()]]], want: undefined },
    { name: 'a message that is no list changes nothing', steps: [[at(1), [entry({ since: T0 })]], [at(3), { rule: RULE }]], want: [{ from: T0, to: null }] },
  ])('$name', ({ steps, want }) => {
    let a = emptyAlarms();
    for (const [now, data] of steps) a = applyAlarms(a, data, now);
    expect(a.periods[key]).toEqual(want);
  });

  it('keeps the newest times of a key, at most MAX_PERIODS', () => {
    let a = emptyAlarms();
    for (let i = 0; i < MAX_PERIODS + 5; i++) {
      a = applyAlarms(a, [entry({ since: T0 + i * 10000 })], T0 + i * 10000 + 1000);
      a = applyAlarms(a, [entry()], T0 + i * 10000 + 5000);
    }
    expect(a.periods[key]).toHaveLength(MAX_PERIODS);
    expect(a.periods[key][0].from).toBe(T0 + 5 * 10000);
  });

  it('one entry per rule, module and channel; a repeated one counts once', () => {
    const a = applyAlarms(emptyAlarms(), [entry({ since: T0 }), entry(), entry({ channel: 2 }), entry({ rule: 'Temperature>40' })], T0);
    expect(a.entries.map((e) => [e.rule, e.trace, e.active])).toEqual([
      [RULE, '4711-1', true],
      [RULE, '4711-2', false],
      ['Temperature>40', '4711-1', false],
    ]);
  });
});

describe('the marks of a trace', () => {
  it('limits per condition, the active ones marked, times of several rules merged', () => {
    let a = applyAlarms(
      emptyAlarms(),
      [
        entry({ since: T0 }),
        entry({ rule: '4711/1>30', since: T0 + 5000 }),
        entry({ rule: 'Temperature<10', op: '<', limit: 10, clear: 10 }),
        entry({ rule: 'Temperature>40', limit: 40, clear: 40, since: T0 + 60000, gone: true }),
        entry({ serial: 9, since: T0 }),
      ],
      T0 + 1000,
    );
    a = applyAlarms(a, [entry(), entry({ rule: '4711/1>30' }), entry({ rule: 'Temperature>40', limit: 40, since: T0 + 60000, gone: true })], T0 + 20000);
    const marks = traceMarks(a, '4711-1');
    expect(marks.limits).toEqual([
      { op: '>', limit: 30, active: false, gone: false, rules: [RULE, '4711/1>30'] },
      { op: '>', limit: 40, active: true, gone: true, rules: ['Temperature>40'] },
    ]);
    expect(marks.periods).toEqual([
      { from: T0, to: T0 + 20000 },
      { from: T0 + 60000, to: null },
    ]);
    expect(traceMarks(a, '4711-2')).toEqual({ limits: [], periods: [] });
    // Serial 9 is no longer listed: its time ended, no limit is left.
    expect(traceMarks(a, '9-1')).toEqual({ limits: [], periods: [{ from: T0, to: T0 + 20000 }] });
  });
});

describe('the store and the page', () => {
  const device = (serial, name) => ({ Serial: serial, Name: name, Channels: { 1: { Nb: 1, Name: 'Temperature', Unit: '°C', Fmt: '%0.2f' }, 2: { Nb: 2, Name: 'Humidity', Unit: '%', Fmt: '%g' } } });

  it('the websocket message reaches the store with the time it arrived', () => {
    const actions = [];
    wsMessage(JSON.stringify({ type: 'alarms', data: [entry({ since: T0 })] }), (x) => actions.push(x), () => {}, () => {}, () => T0 + 7);
    expect(actions).toEqual([alarms([entry({ since: T0 })], T0 + 7)]);
  });

  it('card marks, the list at the top and its order', () => {
    const store = makeStore(undefined);
    store.dispatch(devList({ 4711: device(4711, 'Thermo'), 9: device(9, 'Other') }));
    const before = store.getState();
    store.dispatch(alarms({ not: 'a list' }, T0));
    expect(store.getState()).toBe(before);
    store.dispatch(
      alarms(
        [
          entry({ serial: 9, channel: 2, rule: 'Humidity<20', op: '<', limit: 20, since: T0 - 60000, gone: true }),
          entry({ since: T0 }),
          entry({ rule: 'Temperature>25', limit: 25, since: T0 }),
          entry({ serial: 9, since: null }),
        ],
        T0 + 1000,
      ),
    );
    const state = store.getState();
    expect(['4711-1', '4711-2', '9-1', '9-2'].map((t) => channelAlarm(state, t))).toEqual(['active', '', '', 'gone']);
    expect(channelAlarmRules(state, '4711-1')).toBe(`${RULE}\nTemperature>25`);
    expect([moduleAlarm(state, '4711'), moduleAlarm(state, 9)]).toEqual([true, true]);
    const list = activeAlarms(state);
    expect(list.map((a) => [a.module, a.serial, a.name, a.rule, a.gone])).toEqual([
      ['Other', 9, 'Humidity', 'Humidity<20', true],
      ['Thermo', 4711, 'Temperature', RULE, false],
      ['Thermo', 4711, 'Temperature', 'Temperature>25', false],
    ]);
    // Asked again without a change: the same list, so the list's view does not redraw.
    expect(activeAlarms(store.getState())).toBe(list);
    store.dispatch(alarms([entry()], T0 + 2000));
    expect(activeAlarms(store.getState())).toEqual([]);
    expect(moduleAlarm(store.getState(), 4711)).toBe(false);
  });
});

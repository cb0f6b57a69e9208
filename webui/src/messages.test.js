import { describe, expect, it } from 'vitest';
import { wsMessage } from './messages';
import { DEV_LIST, INACCESSIBLE, LAST_READINGS, RT_DATA } from './redux/actions';

describe('wsMessage', () => {
  const run = (text) => {
    const actions = [];
    const versions = [];
    const logs = [];
    wsMessage(text, (a) => actions.push(a), (v) => versions.push(v), (x) => logs.push(x));
    return { actions, versions, logs };
  };

  it('version is logged and handed to the root component', () => {
    const r = run('{"type":"version","data":{"core":"0.5.0","name":"tervano"}}');
    expect(r.versions).toEqual([{ core: '0.5.0', name: 'tervano' }]);
    expect(r.logs).toEqual([{ core: '0.5.0', name: 'tervano' }]);
    expect(r.actions).toEqual([]);
  });

  it('devices dispatches DEV_LIST with the device map', () => {
    const r = run('{"type":"devices","data":{"7":{"Serial":7,"Name":"A","Channels":{}}}}');
    expect(r.actions).toEqual([{ type: DEV_LIST, devices: { 7: { Serial: 7, Name: 'A', Channels: {} } } }]);
  });

  it('rt-data dispatches RT_DATA with serial and values', () => {
    const r = run('{"type":"rt-data","data":{"serial":7,"values":{"1":[{"value":0,"time":"2021-07-13T17:19:29+02:00"}]}}}');
    expect(r.actions).toEqual([
      { type: RT_DATA, serial: 7, values: { 1: [{ value: 0, time: '2021-07-13T17:19:29+02:00' }] } },
    ]);
  });

  it('rt-data keeps null for a value the device could not measure', () => {
    const r = run('{"type":"rt-data","data":{"serial":7,"values":{"2":[{"value":null,"time":"2021-07-13T17:19:29+02:00"}]}}}');
    expect(r.actions[0].values).toEqual({ 2: [{ value: null, time: '2021-07-13T17:19:29+02:00' }] });
  });

  it('last-readings dispatches LAST_READINGS with the list', () => {
    const r = run('{"type":"last-readings","data":[{"serial":7,"values":{"1":[{"value":1,"time":"t"}]}}]}');
    expect(r.actions).toEqual([{ type: LAST_READINGS, readings: [{ serial: 7, values: { 1: [{ value: 1, time: 't' }] } }] }]);
  });

  it('inaccessible dispatches INACCESSIBLE with the list of modules', () => {
    const r = run('{"type":"inaccessible","data":[{"path":"/dev/hidraw3","reason":"permission denied"}]}');
    expect(r.actions).toEqual([{ type: INACCESSIBLE, modules: [{ path: '/dev/hidraw3', reason: 'permission denied' }] }]);
  });

  it.each(['not json', '{"type":"other","data":{}}', 'null', '42', '{"type":"rt-data"}', '{"data":{}}'])(
    'ignores %s',
    (text) => {
      const r = run(text);
      expect(r.actions).toEqual([]);
      expect(r.versions).toEqual([]);
    },
  );
});

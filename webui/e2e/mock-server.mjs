// A stand-in for the program's web side, for browser tests before (or without) the real binary:
// serves the built page like the program does ("/live" gives index.html, unknown paths 404), answers
// "/devices", and speaks the websocket protocol on "/ws": "version", "devices", "last-readings"
// (every device's last reading), "inaccessible" and, once alarms are set, "alarms" as the last one
// to every new client, then one "rt-data" message per device every interval (every `every`
// intervals for a device that has it); "alarms" again to everyone whenever they are set. A value
// that is not a finite number goes out as null, as the program writes NaN and infinities, with
// "invalid" naming it.
// With a recording (see recording.mjs) it answers the history routes from it, as the program does
// with --record; without, they answer 404.
//
// Usage as a program: node e2e/mock-server.mjs [--port 8787] [--dist dist]
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import { historyAnswer, modulesAnswer } from './recording.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

export const DEFAULT_DEVICES = [
  {
    Serial: 4711,
    Name: 'Thermo TH2',
    SwVers: 'v1.4 (mock)',
    Address: '0001:0007:00',
    Channels: [
      { Name: 'Temperature', Unit: '°C', Fmt: '%0.2f', wave: (t) => 21 + 2 * Math.sin(t / 7) },
      { Name: 'Humidity', Unit: '%', Fmt: '%0.1f', wave: (t) => 45 + 5 * Math.cos(t / 11) },
      { Name: 'Offset', Unit: 'V', Fmt: '%0.3f', wave: () => 0 },
    ],
  },
  {
    Serial: 90210,
    Name: 'Baro BP1',
    SwVers: 'v2.0 (mock)',
    Address: '0001:0009:00',
    Channels: [
      { Name: 'Pressure', Unit: 'hPa', Fmt: '%g', wave: (t) => 1013 + (((t % 10) + 10) % 10) / 4 },
      { Name: 'Flow', Unit: 'l/min', Fmt: '%0.1e', wave: (t) => 1500 + 100 * Math.sin(t / 5) },
      // A broken sensor: three good readings, then three that are no number.
      { Name: 'Probe', Unit: '°C', Fmt: '%0.1f', wave: (t) => (((t % 6) + 6) % 6 < 3 ? 211 + (((t % 3) + 3) % 3) : NaN) },
    ],
  },
];

// A module read every 5 s (every: intervals between its readings).
export const SLOW_DEVICE = {
  Serial: 5005,
  Name: 'Slow CO2',
  SwVers: 'v1.0 (mock)',
  Address: '0001:0011:00',
  every: 5,
  Channels: [{ Name: 'CO2', Unit: 'ppm', Fmt: '%0.0f', wave: (t) => 420 + (t % 7) }],
};

// A bank of identical devices for load tests: count devices with perDevice channels each.
export function manyDevices(count, perDevice) {
  return Array.from({ length: count }, (_, d) => ({
    Serial: 1000 + d,
    Name: `Logger ${d + 1}`,
    SwVers: 'v1.0 (mock)',
    Address: `0002:${String(d + 2).padStart(4, '0')}:00`,
    Channels: Array.from({ length: perDevice }, (_, c) => ({
      Name: `In${c + 1}`,
      Unit: 'V',
      Fmt: '%0.3f',
      wave: (t) => Math.sin(t / (3 + c) + d),
    })),
  }));
}

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.json': 'application/json',
  '.js': 'application/javascript',
  '.css': 'text/css; charset=utf-8',
  '.ico': 'image/vnd.microsoft.icon',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.txt': 'text/plain; charset=utf-8',
};

// The device list as the program's registry writes it: channel numbers from 1.
function deviceList(devices) {
  const out = {};
  for (const d of devices) {
    const Channels = {};
    d.Channels.forEach((c, i) => {
      Channels[i + 1] = { Nb: i + 1, Name: c.Name, Unit: c.Unit, Fmt: c.Fmt };
    });
    out[d.Serial] = { Serial: d.Serial, Name: d.Name, SwVers: d.SwVers, Channels, Address: d.Address };
  }
  return out;
}

// RFC 3339 local time in a fixed zone, fraction without trailing zeros, as the program writes it.
export function rfc3339(ms, zone) {
  const sign = zone.startsWith('-') ? -1 : 1;
  const [hh, mm] = zone.slice(1).split(':').map(Number);
  const iso = new Date(ms + sign * (hh * 60 + mm) * 60000).toISOString().replace('Z', '');
  return iso.replace(/\.?0+$/, '') + zone;
}

export async function startMockServer({
  port = 0,
  host = '127.0.0.1',
  dist = path.join(here, '..', 'dist'),
  devices = DEFAULT_DEVICES,
  intervalMs = 1000,
  backlog = 0,
  zone = '+02:00',
  unopened = [],
  recording = null,
  alarms = null,
} = {}) {
  let current = devices;
  let inaccessible = unopened;
  // The data of the "alarms" message, as the program's alarms keep it; null: no --alarm.
  let alarmList = alarms;
  // serial -> the data of the device's last "rt-data" message, handed to every new client.
  const lastReading = new Map();
  let tick = 0;
  let timer = null;
  let server = null;
  let wss = null;
  const sockets = new Set();

  const broadcast = (msg) => {
    const text = JSON.stringify(msg);
    for (const ws of wss.clients) if (ws.readyState === 1) ws.send(text);
  };

  // n samples per channel ending now, one per interval.
  const samplesMessages = (n, endMs) =>
    listed.map((d) => {
      const values = {};
      // A module may read fewer channels than it describes.
      d.Channels.slice(0, d.readChannels || d.Channels.length).forEach((c, i) => {
        values[i + 1] = Array.from({ length: n }, (_, k) => {
          const t = tick - (n - 1 - k);
          const v = c.wave(t);
          const sample = { value: Number.isFinite(v) ? v : null, time: rfc3339(endMs - (n - 1 - k) * intervalMs, zone) };
          if (!Number.isFinite(v)) sample.invalid = Number.isNaN(v) ? 'NaN' : v > 0 ? 'inf' : '-inf';
          return sample;
        });
      });
      return { type: 'rt-data', data: { serial: d.Serial, values } };
    });

  // A device with `absent(tick)` leaves the list while that holds and comes back after, like a
  // module unplugged and plugged in again; the list goes out whenever it changes.
  const present = () => current.filter((d) => !(d.absent && d.absent(tick)));
  let listed = present();

  const tickMessages = () => {
    const now = present();
    if (now.length !== listed.length || now.some((d, i) => d !== listed[i])) {
      listed = now;
      for (const serial of [...lastReading.keys()]) if (!listed.some((d) => d.Serial === serial)) lastReading.delete(serial);
      broadcast({ type: 'devices', data: deviceList(listed) });
    }
    const due = listed.filter((d) => tick % (d.every || 1) === 0);
    return samplesMessages(1, Date.now()).filter((m) => due.some((d) => d.Serial === m.data.serial));
  };

  async function serveFile(req, res) {
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname === '/history/modules' || url.pathname === '/history') {
      if (!recording) {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
        res.end('history needs --record DIR');
        return;
      }
      const { status, body } = url.pathname === '/history' ? historyAnswer(recording, url.searchParams) : { status: 200, body: modulesAnswer(recording) };
      res.writeHead(status, { 'Content-Type': status === 200 ? 'application/json' : 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(status === 200 ? JSON.stringify(body) : body);
      return;
    }
    if (url.pathname === '/devices') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
      res.end(JSON.stringify(deviceList(listed)));
      return;
    }
    let key = url.pathname === '/live' ? '' : url.pathname.replace(/^\//, '');
    if (key === '' || key.endsWith('/')) key += 'index.html';
    const file = path.resolve(dist, key);
    try {
      if (!file.startsWith(path.resolve(dist) + path.sep)) throw new Error('outside');
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': MIME[path.extname(file)] || '', 'Content-Length': body.length });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
      res.end('404 page not found\n');
    }
  }

  async function start() {
    server = createServer((req, res) => {
      serveFile(req, res);
    });
    server.on('connection', (s) => {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
    });
    wss = new WebSocketServer({ noServer: true, perMessageDeflate: true });
    server.on('upgrade', (req, socket, head) => {
      if (new URL(req.url, 'http://localhost').pathname !== '/ws') {
        socket.destroy();
        return;
      }
      wss.handleUpgrade(req, socket, head, (ws) => {
        ws.send(JSON.stringify({ type: 'version', data: { core: '0.5.0-mock', name: 'tervano' } }));
        ws.send(JSON.stringify({ type: 'devices', data: deviceList(listed) }));
        // A backlog ends now, newer than any last reading, which it replaces.
        const last = backlog > 0 ? [] : listed.filter((d) => lastReading.has(d.Serial)).map((d) => lastReading.get(d.Serial));
        ws.send(JSON.stringify({ type: 'last-readings', data: last }));
        if (backlog > 0) for (const m of samplesMessages(backlog, Date.now())) ws.send(JSON.stringify(m));
        ws.send(JSON.stringify({ type: 'inaccessible', data: inaccessible }));
        if (alarmList) ws.send(JSON.stringify({ type: 'alarms', data: alarmList }));
      });
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, host, resolve);
    });
    port = server.address().port;
    timer = setInterval(() => {
      tick += 1;
      for (const m of tickMessages()) {
        lastReading.set(m.data.serial, m.data);
        broadcast(m);
      }
    }, intervalMs);
  }

  // A program that stops forgets its readings.
  async function stop() {
    clearInterval(timer);
    lastReading.clear();
    for (const ws of wss.clients) ws.terminate();
    await new Promise((resolve) => wss.close(resolve));
    for (const s of sockets) s.destroy();
    await new Promise((resolve) => server.close(resolve));
  }

  await start();
  return {
    get url() {
      return `http://${host}:${port}`;
    },
    get port() {
      return port;
    },
    start,
    stop,
    clients: () => wss.clients.size,
    setDevices(list) {
      current = list;
      listed = present();
      for (const serial of [...lastReading.keys()]) if (!listed.some((d) => d.Serial === serial)) lastReading.delete(serial);
      broadcast({ type: 'devices', data: deviceList(listed) });
    },
    // list: the entries of the "alarms" message ({ rule, serial, channel, op, limit, clear, active,
    // since, gone }), sent to every browser now and with every later greeting.
    setAlarms(list) {
      alarmList = list;
      broadcast({ type: 'alarms', data: alarmList });
    },
    // modules: list of { path, reason }, plugged in but not opened.
    setInaccessible(modules) {
      inaccessible = modules;
      broadcast({ type: 'inaccessible', data: inaccessible });
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : fallback;
  };
  const srv = await startMockServer({
    port: Number(arg('--port', 8787)),
    dist: path.resolve(arg('--dist', path.join(here, '..', 'dist'))),
  });
  console.log(`mock server at ${srv.url}`);
  process.on('SIGINT', async () => {
    await srv.stop();
    process.exit(0);
  });
}

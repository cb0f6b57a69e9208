// Shared pieces of the browser tests: Debian's Chromium through playwright-core (never a downloaded
// browser), a page that records the console and the websocket traffic, polling, artefacts and a
// small sequential test runner.
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // A web site whose DNS answers 127.0.0.1, as in a rebinding attack on the program's server.
  '--host-resolver-rules=MAP rebound.example 127.0.0.1',
];

// timezoneId: the zone the page's clock speaks (an IANA name); the computer's own by default.
export async function launchBrowser({ viewport = { width: 1400, height: 900 }, timezoneId } = {}) {
  const userDataDir = await mkdtemp(path.join(os.tmpdir(), 'tervano-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    acceptDownloads: true,
    viewport,
    ...(timezoneId ? { timezoneId } : {}),
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(userDataDir, { recursive: true, force: true });
    },
  };
}

export async function artifactDir() {
  const dir = process.env.ARTIFACT_DIR || path.join(here, 'artifacts');
  await mkdir(dir, { recursive: true });
  return dir;
}

// A page that keeps every console line (with its time), the latest value and time per
// "serial-channel", the last "version" data and every message (time received, type, serial) seen
// on the page's websocket.
export async function openPage(context) {
  const page = await context.newPage();
  const rec = { console: [], last: {}, lastTime: {}, version: null, rtData: 0, frames: [] };
  page.on('console', (msg) => rec.console.push({ t: Date.now(), text: msg.text() }));
  page.on('pageerror', (err) => rec.console.push({ t: Date.now(), text: `pageerror: ${err.message}` }));
  page.on('websocket', (ws) => {
    ws.on('framereceived', ({ payload }) => {
      let msg;
      try {
        msg = JSON.parse(String(payload));
      } catch {
        return;
      }
      rec.frames.push({ t: Date.now(), type: msg.type, serial: msg.data && msg.data.serial });
      if (msg.type === 'version') rec.version = msg.data;
      const readings = msg.type === 'rt-data' ? [msg.data] : msg.type === 'last-readings' ? msg.data : [];
      if (msg.type === 'rt-data') rec.rtData += 1;
      for (const { serial, values } of readings) {
        for (const [ch, samples] of Object.entries(values)) {
          if (!samples.length) continue;
          rec.last[`${serial}-${ch}`] = samples[samples.length - 1].value;
          rec.lastTime[`${serial}-${ch}`] = samples[samples.length - 1].time;
        }
      }
    });
  });
  return { page, rec };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value; throws with the last value (or error) after timeoutMs.
export async function waitFor(what, fn, timeoutMs = 5000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(everyMs);
  }
}

export class Skip extends Error {}

// Runs the tests one after another and prints one line per test and the closing tally. E2E_ONLY, a
// regular expression, picks the tests to run by name (the first test of a script usually opens
// the page, so keep it).
export async function runTests(tests) {
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;
  for (const { name, fn } of tests) {
    if (only && !only.test(name)) continue;
    const started = Date.now();
    try {
      await fn();
      passed += 1;
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (err) {
      if (err instanceof Skip) {
        skipped += 1;
        console.log(`skip ${name}: ${err.message}`);
      } else {
        failed += 1;
        console.log(`FAIL ${name}: ${err && err.stack ? err.stack : err}`);
      }
    }
  }
  console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}`);
  return failed === 0;
}

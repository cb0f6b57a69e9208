// Writes the recording the real program reads with --record: node e2e/write-recording.mjs DIR
// One CSV file per module and local day in the recorder's own form (header "time,counter" and one
// "<channel name> [<unit>]" column per channel, rows with the time in milliseconds and the
// computer's zone, the counter, every value, CR LF), and DIR/../recording.json with the planted
// spikes and the gaps for the browser test (history.mjs, HISTORY_RECORDING).
import { createWriteStream } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { csvField, valueText } from '../src/csv.js';
import { recordingTime } from '../src/time.js';
import { eachRow, plant, programRecording, spikesOf } from './recording.mjs';

// The recorder writes a module's value as the shortest text that reads back as the same
// single-precision number.
function floatText(v) {
  const f = Math.fround(v);
  if (!Number.isFinite(f)) return valueText(f);
  for (let p = 1; p <= 9; p++) {
    const text = String(Number(f.toPrecision(p)));
    if (Math.fround(Number(text)) === f) return text;
  }
  return String(f);
}

const dir = process.argv[2];
if (!dir) {
  console.error('usage: write-recording.mjs DIR');
  process.exit(2);
}
await mkdir(dir, { recursive: true });
const modules = plant(programRecording());
for (const m of modules) {
  const header = ['time', 'counter', ...m.channels.map((c) => `${c.name} [${c.unit}]`)].map(csvField).join(',');
  let day = null;
  let out = null;
  let counter = 0;
  const rows = [];
  eachRow(m, (t, values) => rows.push([t, values]));
  for (const [t, values] of rows) {
    const time = recordingTime(t);
    if (time.slice(0, 10) !== day) {
      if (out) await new Promise((resolve) => out.end(resolve));
      day = time.slice(0, 10);
      out = createWriteStream(path.join(dir, `${m.serial}_${day}.csv`));
      out.write(`${header}\r\n`);
    }
    out.write(`${time},${counter},${values.map(floatText).join(',')}\r\n`);
    counter = (counter + 1) % 16;
  }
  if (out) await new Promise((resolve) => out.end(resolve));
}
const gaps = modules.flatMap((m) => m.gaps.map(([from, to]) => ({ serial: m.serial, from, to })));
await writeFile(path.join(dir, '..', 'recording.json'), JSON.stringify({ spikes: spikesOf(modules), gaps }));
console.log(`recording of ${modules.length} modules in ${dir}`);

// The arrangement of the charts in the browser's own storage (localStorage of the page's origin),
// so that a reload finds the charts as the user left them. Whatever the storage holds is checked
// before use: a value written by another version of the page, or edited by hand, gives the default
// arrangement instead of a broken page.
import { BREAKPOINTS, emptyArrangement } from './arrangement';

export const STORAGE_KEY = 'tervano.arrangement.v1';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const KEY = /^\d+-\d+$/;
const int = (v, lo, hi) => Number.isInteger(v) && v >= lo && v <= hi;

function cleanPlace(p) {
  if (!isObject(p) || !int(p.x, 0, 64) || !int(p.y, 0, 100000) || !int(p.w, 1, 64) || !int(p.h, 1, 100)) return null;
  return { x: p.x, y: p.y, w: p.w, h: p.h };
}

export function cleanArrangement(raw) {
  const arr = emptyArrangement();
  if (!isObject(raw)) return arr;
  const ids = new Set();
  for (const c of Array.isArray(raw.charts) ? raw.charts : []) {
    if (!isObject(c) || typeof c.id !== 'string' || ids.has(c.id) || !Array.isArray(c.traces)) continue;
    const traces = [...new Set(c.traces.filter((k) => typeof k === 'string' && KEY.test(k)))];
    if (traces.length === 0) continue;
    ids.add(c.id);
    arr.charts.push({ id: c.id, traces });
  }
  for (const bp of BREAKPOINTS) {
    const places = isObject(raw.layouts) && isObject(raw.layouts[bp]) ? raw.layouts[bp] : {};
    for (const [id, p] of Object.entries(places)) {
      const place = ids.has(id) && cleanPlace(p);
      if (place) arr.layouts[bp][id] = place;
    }
  }
  if (isObject(raw.off)) for (const [k, v] of Object.entries(raw.off)) if (v === true && (/^\d+$/.test(k) || KEY.test(k))) arr.off[k] = true;
  if (isObject(raw.known)) {
    for (const [serial, m] of Object.entries(raw.known)) {
      if (!/^\d+$/.test(serial) || !isObject(m) || !isObject(m.Channels)) continue;
      const Channels = {};
      for (const [ch, c] of Object.entries(m.Channels)) {
        if (/^\d+$/.test(ch) && isObject(c)) Channels[ch] = { Name: String(c.Name ?? ''), Unit: String(c.Unit ?? ''), Fmt: String(c.Fmt ?? '') };
      }
      arr.known[serial] = { Name: String(m.Name ?? ''), Channels };
    }
  }
  return arr;
}

export function loadArrangement(storage) {
  try {
    const text = storage && storage.getItem(STORAGE_KEY);
    return cleanArrangement(text ? JSON.parse(text) : null);
  } catch {
    return emptyArrangement();
  }
}

// A full or refused storage (private windows, quota) leaves the page working without it.
export function saveArrangement(storage, arr) {
  try {
    if (storage) storage.setItem(STORAGE_KEY, JSON.stringify(arr));
  } catch {
    // Nothing to do: the arrangement lasts until the page is reloaded.
  }
}

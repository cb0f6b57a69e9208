// Text forms shown to the user: channel values in their device's own format.
import { sprintf } from 'sprintf-js';

// The value of a channel in its device's own display format, followed by its unit after a space.
// A channel without a sample shows the unit alone; 0 is a real reading and is shown. null is a
// reading the device could not make (NaN or an infinity on the wire): there is no value to show.
export const NO_VALUE = 'no valid value';

export function formatValue(fmt, unit, value) {
  const u = unit || '';
  if (value === undefined) return u;
  if (value === null || typeof value !== 'number' || !Number.isFinite(value)) return NO_VALUE;
  // A channel without a format (a device that describes none) shows the plain number.
  let text = String(value);
  try {
    if (fmt) text = sprintf(fmt, value);
  } catch {
    // A format the formatter rejects must not take the card down.
  }
  return u ? `${text} ${u}` : text;
}

// Text forms shown to the user: channel values in their device's own format.
import { sprintf } from 'sprintf-js';

// The value of a channel in its device's own display format, followed by its unit after a space.
// A channel without a sample shows the unit alone; 0 is a real reading and is shown. null is a
// reading the device could not make (NaN or an infinity on the wire): there is no value to show.
export const NO_VALUE = 'no valid value';

// %g as C writes it: six significant digits unless the format says otherwise, trailing zeros
// dropped (unless "#"); the formatter would write every digit of the number.
const G_CONVERSION = /%([-+ 0#]*)(\d*)(?:\.(\d*))?([gG])/;
function shortest(fmt, value) {
  const m = G_CONVERSION.exec(fmt);
  if (!m) return [fmt, value];
  const precision = m[3] === undefined ? 6 : Math.max(1, Number(m[3] || 0));
  let text = value.toPrecision(precision);
  if (!m[1].includes('#')) text = text.replace(/(\.\d*?)0+(?=$|e)/, '$1').replace(/\.(?=$|e)/, '');
  if (m[4] === 'G') text = text.toUpperCase();
  if (m[1].includes('+') && value >= 0) text = `+${text}`;
  return [fmt.replace(m[0], `%${m[2] ? m[1].replace(/[+0#]/g, '') + m[2] : ''}s`), text];
}

export function formatValue(fmt, unit, value) {
  const u = unit || '';
  if (value === undefined) return u;
  if (value === null || typeof value !== 'number' || !Number.isFinite(value)) return NO_VALUE;
  // A channel without a format (a device that describes none) shows the plain number.
  let text = String(value);
  try {
    if (fmt) text = sprintf(...shortest(fmt, value));
  } catch {
    // A format the formatter rejects must not take the card down.
  }
  return u ? `${text} ${u}` : text;
}

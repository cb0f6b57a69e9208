import { describe, expect, it } from 'vitest';
import { NO_VALUE, formatValue } from './format';

describe('formatValue', () => {
  it.each([
    ['%0.2f', '°C', 21.456, '21.46 °C'],
    ['%0.2f', '°C', 0, '0.00 °C'],
    ['%0.1e', 'A', 0.0023, '2.3e-3 A'],
    ['%g', 'V', 0.5, '0.5 V'],
    ['%d', '', -3, '-3'],
    ['%0.2f', '°C', undefined, '°C'],
    ['%0.2f', undefined, undefined, ''],
    ['%0.2f', '°C', null, NO_VALUE],
    ['%0.2f', '°C', Infinity, NO_VALUE],
    ['', 'V', 3, '3 V'],
  ])('%s %s %s -> %s', (fmt, unit, value, want) => {
    expect(formatValue(fmt, unit, value)).toBe(want);
  });
});

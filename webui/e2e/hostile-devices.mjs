// The devices of src/sim/scenarios/malicious.txt as the page sees them, for the mock server: one
// healthy module, one with 255 channels whose readings carry the first 15, names with markup,
// control characters and bytes that were not UTF-8, channels that read NaN or an infinity, and
// all but the healthy one leaving and coming back every 6 s (ticks of 500 ms).
const REPLUG_TICKS = 12;
const away = (at) => (t) => ((t % REPLUG_TICKS) + REPLUG_TICKS) % REPLUG_TICKS === at;

const device = (Serial, Name, channels, at) => ({
  Serial,
  Name,
  SwVers: 'v1.0 (mock)',
  Address: `0003:${String(Serial).padStart(4, '0')}:00`,
  Channels: channels,
  ...(at === undefined ? {} : { absent: away(at) }),
});
const ch = (Name, Unit, Fmt, wave) => ({ Name, Unit, Fmt, wave });

export function hostileDevices() {
  return [
    device(700, 'Healthy', [ch('Temperature', '°C', '%0.2f', (t) => 22 + 2 * Math.sin(t / 30))]),
    {
      ...device(701, 'Many channels', Array.from({ length: 255 }, (_, i) => ch(`Channel ${i + 1}`, 'V', '%0.3f', (t) => ((t + i) % 20) / 2)), 4),
      readChannels: 15,
    },
    device(702, 'Bad \ufffd\ufffd UTF-8 \ufffd lone \ufffd\ufffd overlong', [ch('Value \ufffd', '\ufffd\ufffd', '%0.1f', () => 1), ch('\ufffd\ufffd\ufffd surrogate', '\ufffd', '%g', () => 2)], 5),
    device(703, '<img src=x onerror=alert(1)>', [ch('</script>', '"quoted" & \'single\'', '%0.2f', () => 3), ch('<svg onload=alert(3)>', '<!--', '%g', () => 4)], 6),
    device(704, 'Ctl\ufffd \ufffd[31mRED\ufffd[0m\ufffdsecond line\ufffdTab', [ch('Bell\ufffd and \ufffd[2J', '\ufffdnul', '%0.1f', () => 5), ch('Line\ufffdbreak', '\ufffd\ufffd', '%g', () => 6)], 8),
    device(705, 'All NaN', [ch('A', 'V', '%0.2f', () => NaN), ch('B', 'V', '%0.3e', () => NaN), ch('C', 'V', '%g', () => NaN)]),
    device(706, 'Overflow', [ch('Up', 'A', '%0.1f', () => Infinity), ch('Down', 'A', '%0.1e', () => -Infinity), ch('Fine', 'A', '%g', () => 1)]),
    device(707, 'Garbage', [ch('Noise', 'dB', '%0.2f', (t) => 50 + ((t * 7919) % 20) - 10), ch('Level', 'dB', '%g', (t) => (t % 21) - 10)], 3),
    device(709, 'Lies max', [ch('V', 'V', '%g', () => 10)], 10),
    device(710, 'Lies up', [ch('V', 'V', '%g', () => 11)], 6),
    device(711, 'Lies more', [ch('V', 'V', '%g', () => 12)], 2),
    device(712, 'Lies in turn', [ch('V', 'V', '%g', () => 13), ch('W', 'V', '%g', () => 14)], 4),
    device(713, 'Lying fields', [ch('V', 'V', '%0.2f', () => 15)], 8),
    device(714, 'Noisy line', [ch('V', 'V', '%0.2f', (t) => 1 + Math.sin(t / 5))], 11),
    device(708, 'Pure garbage', [ch('X', '', '%g', () => 0)], 9),
  ];
}

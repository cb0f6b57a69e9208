"""The real program over the stand-in hidapi library (tests/support/fake_hidapi), so that its own
hidapi backend and transport run as they do with hardware: modules that answer at once or with
jitter, on a host whose cores are all busy, beside a module that refuses everything while it
starts and one whose first description answer comes late.

Every reading a module hands to the program must be printed, no healthy module may time out,
and the two slow starters must be read without being re-plugged.
"""
import os
import re
import sys
import tempfile
import time
import unittest
from collections import defaultdict

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)

BINARY = os.environ.get("TERVANO_BIN", "build/tervano_testca")
HEALTHY = list(range(8001, 8009))
NOT_READY = 8011     # answers "Not ready" to everything for its first 1.5 s
LATE_DESC = 8012     # its first Description answer comes 300 ms late
RUN_S = 9.0          # every module is pulled then, so that nothing is left in flight
READING = re.compile(r"(?m)^(?P<name>.*) / (?P<serial>\d+) \((?P<counter>\d+)\): $")


def modules():
    lines = []
    for i, serial in enumerate(HEALTHY):
        timing = "latency=0ms" if i % 2 == 0 else f"latency=0ms jitter={1 + i % 3}ms"
        lines.append(f'device serial={serial} name="Fast {i + 1}" conversion=20ms pause=20ms {timing}')
        lines.append(f'  channel name="Value" unit="V" fmt=%0.3f value=ramp(0, 1000, 1000)')
    lines.append(f'device serial={NOT_READY} name="Slow start" latency=0ms')
    lines.append('  channel name="Value" unit="V" fmt=%0.3f value=const(1)')
    lines.append(f"fault {NOT_READY} status code=5")
    lines.append(f"at 1500ms clear {NOT_READY}")
    lines.append(f'device serial={LATE_DESC} name="Late description" latency=0ms jitter=1ms')
    lines.append('  channel name="Value" unit="V" fmt=%0.3f value=const(2)')
    lines.append(f"fault {LATE_DESC} late-answer cmd=Description times=1 delay=300ms")
    for serial in HEALTHY + [NOT_READY, LATE_DESC]:
        lines.append(f"at {RUN_S * 1000:.0f}ms unplug {serial}")
    return "\n".join(lines) + "\n"


class FastModules(unittest.TestCase):
    def test_every_reading_handed_over_is_printed_and_slow_starters_are_read(self):
        tally = tempfile.NamedTemporaryFile(prefix="tervano-tally-", delete=False)
        tally.close()
        env = {"TERVANO_FAKE_HIDAPI": harness.scenario(modules()), "TERVANO_FAKE_HIDAPI_TALLY": tally.name}
        with harness.CpuHog():
            t = harness.Program(BINARY, "--no-browser", "-vv", env=env)
            try:
                t.wait_for(r'msg="\[%d\] disconnected"' % LATE_DESC, timeout=RUN_S + 20)
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and len(re.findall(r'\] disconnected"', t.stdout)) < 10:
                    time.sleep(0.1)
            finally:
                status = t.interrupt()
        out = t.stdout
        self.assertEqual(status, 0, t.stderr[-3000:])
        self.assertEqual(t.stderr, "")
        self.assertIn('msg="opened: {sim:', out)  # the modules came through the stand-in

        printed = defaultdict(list)
        for m in READING.finditer(out):
            printed[int(m["serial"])].append(int(m["counter"]))
        handed = defaultdict(list)
        with open(tally.name) as f:
            for line in f:
                _, serial, counter, _ = line.split()
                handed[int(serial)].append(int(counter))
        os.unlink(tally.name)

        for serial in HEALTHY + [NOT_READY, LATE_DESC]:
            self.assertGreaterEqual(len(printed[serial]), 3, f"{serial} was hardly read: {printed[serial]}")
            self.assertEqual(printed[serial], handed[serial], f"{serial}: printed readings against those handed over")
        for serial in HEALTHY + [NOT_READY]:
            self.assertNotIn(f'msg="[SIM{serial}] rx timeout"', out)
        # The late one timed out once, in its first set-up, and was set up again.
        self.assertEqual(out.count(f'msg="[SIM{LATE_DESC}] rx timeout"'), 1, out[-3000:])
        for serial, why in ((NOT_READY, "Discover: answer status 5 \\(Not ready\\)"),
                            (LATE_DESC, "Description: rx timeout")):
            self.assertRegex(out, rf'level=info msg="device sim:\S+ \[SIM{serial}\] could not be set up: {why}; '
                                  rf'next try in 1 s"')
            # Read again on the same path: set up again, not re-plugged.
            paths = set(re.findall(rf'msg="opened: \{{(sim:\S+) [^}}]* SIM{serial} ', out))
            self.assertEqual(len(paths), 1, paths)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

"""The real binary with simulated devices: readings on standard output, hot-plug, faulty devices."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)

BINARY = os.environ.get("TERVANO_BIN", "build/tervano")


class Devices(unittest.TestCase):
    def test_two_demo_devices_print_readings_every_second(self):
        t = harness.Program(BINARY, "--no-browser", "--simulate=2")
        try:
            t.wait_for(r"^SIM Quad Logger / \d+ \(\d+\): $", timeout=10, count=3)
            t.wait_for(r"^SIM Thermo-Hygro / \d+ \(\d+\): $", timeout=5, count=3)
        finally:
            status = t.interrupt()
        out = t.stdout
        self.assertEqual(status, 0, t.stderr)
        # Names, units and each display format: fixed point, exponent, shortest general form.
        self.assertRegex(out, r"(?m)^- Temperature: -?\d+\.\d\d °C$")
        self.assertRegex(out, r"(?m)^- Humidity: \d+\.\d %$")
        self.assertRegex(out, r"(?m)^- Current: \d\.\de-\d\d A$")
        block = re.search(r"(?m)^SIM Thermo-Hygro / (\d+) \((\d+)\): \n- Temperature: .*\n- Humidity: .*\n", out)
        self.assertIsNotNone(block, out[-2000:])
        self.assertEqual(t.stderr, "")

    def test_unplug_and_replug_without_restart(self):
        path = harness.scenario("""
device serial=4711 name="Thermo" conversion=100ms pause=100ms
  channel name="Temperature" unit="°C" fmt=%0.2f value=const(21.5)
at 1500ms unplug 4711
at 3s plug 4711
""")
        t = harness.Program(BINARY, "--no-browser", "-vv", f"--simulate={path}")
        try:
            t.wait_for(r'msg="\[4711\] bus disconnected"', timeout=10)
            t.wait_for(r'msg="\[4711\] disconnected"', timeout=5)
            before = len(re.findall(r"(?m)^SIM Thermo / 4711", t.stdout))
            t.wait_for(r"^SIM Thermo / 4711 \(\d+\): $", timeout=10, count=before + 2)
        finally:
            status = t.interrupt()
        self.assertEqual(status, 0)
        self.assertIn("- Temperature: 21.50 °C", t.stdout)
        opened = re.findall(r'msg="opened: \{(sim:[^ ]+) ', t.stdout)
        self.assertEqual(len(opened), 2, t.stdout[-3000:])
        self.assertNotEqual(opened[0], opened[1])  # a re-plugged device gets a new address

    def test_faulty_devices_never_bring_it_down(self):
        here = os.path.dirname(os.path.abspath(__file__))
        faulty = os.path.join(here, "..", "..", "src", "sim", "scenarios", "faulty.txt")
        t = harness.Program(BINARY, "--no-browser", f"--simulate={faulty}")
        try:
            t.wait_for(r"^SIM Healthy / 106 \(\d+\): $", timeout=15, count=3)
            t.wait_for(r"^SIM Overrange / 105 \(\d+\): $", timeout=10, count=2)
            self.assertIsNone(t.proc.poll())
        finally:
            status = t.interrupt()
        self.assertEqual(status, 0, t.stderr)
        self.assertIn("- High: +Inf V", t.stdout)
        self.assertNotIn("Wrong product", t.stdout)  # another product string is never opened
        self.assertNotIn("ERROR: AddressSanitizer", t.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

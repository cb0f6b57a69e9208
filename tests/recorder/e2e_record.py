#!/usr/bin/python3
"""The real program recording simulated modules: the files, their rows, and what happens when the
program is killed, restarted, re-plugged, out of disk space or given an unusable folder.

Usage: e2e_record.py <path of the tervano binary>
"""
import csv
import math
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)

BINARY = None
# A zone far from UTC with a half-hour offset, so that a time text in UTC or with a lost offset
# would show. Given as a rule, it needs no zone database.
ZONE = {"TZ": "IST-5:30"}
OFFSET = "+05:30"
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}" + re.escape(OFFSET) + "$")
QUAD = ["time", "counter", "Voltage [V]", "Current [A]", "Power [W]", "Board temperature [\u00b0C]"]
THERMO = ["time", "counter", "Temperature [\u00b0C]", "Humidity [%]"]
RECORDING_WARNING = r"(?m)^.*level=warning msg=\"recording: .*$"


def today():
    os.environ.update(ZONE)
    time.tzset()
    return time.strftime("%Y-%m-%d")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def recordings(folder):
    """The recording files, without the hidden side files the history keeps beside them."""
    return sorted(name for name in os.listdir(folder) if not name.startswith("."))


def rows_of(path):
    """The records of a file, read strictly as RFC 4180 with CR LF line ends."""
    data = read_bytes(path)
    if data:
        assert data.endswith(b"\r\n"), f"{path} ends inside a row: {data[-80:]!r}"
    return list(csv.reader(data.decode("utf-8").splitlines(keepends=True), strict=True))


def float32(text):
    return struct.unpack("f", struct.pack("f", float(text)))[0]


class Recording(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tervano-e2e-record-")
        self.running = []

    def tearDown(self):
        for t in self.running:
            t.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *args, env=ZONE):
        t = harness.Program(BINARY, "--no-browser", *args, env=env)
        self.running.append(t)
        return t

    def wait_rows(self, path, count, timeout=15.0):
        """Waits until the file holds `count` records (the header included)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(path) and len(rows_of(path)) >= count:
                return rows_of(path)
            time.sleep(0.1)
        self.fail(f"{path}: fewer than {count} records within {timeout}s: "
                  f"{rows_of(path) if os.path.exists(path) else 'missing'}")

    def check_rows(self, rows, header):
        """The header once, then rows whose times increase and whose fields are numbers."""
        self.assertEqual(rows[0], header)
        self.assertNotIn(header, rows[1:])
        times = []
        for row in rows[1:]:
            self.assertEqual(len(row), len(header), row)
            self.assertRegex(row[0], TIME)
            self.assertIn(int(row[1]), range(16))
            for value in row[2:]:
                self.assertFalse(math.isnan(float(value)), row)
            times.append(row[0])
        self.assertEqual(times, sorted(times))
        self.assertEqual(len(set(times)), len(times))

    def test_two_modules_survive_a_hard_kill_and_a_restart_appends(self):
        rec = os.path.join(self.dir, "not", "yet", "there")  # created with its parents
        quad = os.path.join(rec, f"990002_{today()}.csv")
        thermo = os.path.join(rec, f"990001_{today()}.csv")
        with harness.CpuHog(1):  # one busy process beside the program
            t = self.start("--simulate=2", "--record", rec)
            self.wait_rows(quad, 4)
            self.wait_rows(thermo, 4)
            t.proc.send_signal(signal.SIGKILL)
            t.proc.wait(5)
        self.assertEqual(recordings(rec), sorted([os.path.basename(quad), os.path.basename(thermo)]))
        before = {p: read_bytes(p) for p in (quad, thermo)}
        for path, header in ((quad, QUAD), (thermo, THERMO)):
            self.check_rows(rows_of(path), header)

        t = self.start("--simulate=2", "--record", rec)
        self.wait_rows(quad, len(rows_of(quad)) + 2)
        self.wait_rows(thermo, len(rows_of(thermo)) + 2)
        self.assertEqual(t.interrupt(), 0)
        self.assertEqual(t.stderr, "")
        self.assertNotRegex(t.stdout, RECORDING_WARNING)
        for path, header in ((quad, QUAD), (thermo, THERMO)):
            after = read_bytes(path)
            self.assertEqual(after[:len(before[path])], before[path], "the first run's bytes stay as they were")
            self.check_rows(rows_of(path), header)
        self.assertEqual(len(recordings(rec)), 2)

        # The README's way of reading a file.
        df = pd.read_csv(quad)
        df["time"] = pd.to_datetime(df["time"], utc=True)
        self.assertEqual(list(df.columns), QUAD)
        self.assertEqual(str(df["time"].dtype), "datetime64[ns, UTC]")
        self.assertTrue(all(str(df[c].dtype) == "float64" for c in QUAD[2:]), df.dtypes)

    def test_values_at_full_precision_names_quoted(self):
        path = harness.scenario("""
device serial=501 name="Precise" conversion=50ms pause=50ms latency=40ms
  channel name="Tenth" unit="V" fmt=%0.1f value=const(0.1)
  channel name="Third" unit="V" fmt=%0.2f value=const(0.33333334)
  channel name="Tiny" unit="A" fmt=%0.1e value=const(1e-7)
  channel name="Huge" unit="W" fmt=%g value=const(3.4028235e38)
  channel name="Flow, \\"raw\\"" unit="l/min" fmt=%0.2f value=const(-21.456)
  channel name="Line\\nbreak" unit="" fmt=%g value=const(1)
  channel name="Gone" unit="V" fmt=%g value=const(1)
  channel name="=Up" unit="V" fmt=%g value=const(1)
  channel name="Down" unit="V" fmt=%g value=const(1)
fault 501 nan channel=7
fault 501 inf channel=8
fault 501 -inf channel=9
fault 501 late-answer cmd=ReadCurrentData every=2
""")
        rec = os.path.join(self.dir, "rec")
        t = self.start(f"--simulate={path}", "--record", rec)
        # Answers come late, and every second read too late: only the readings taken make rows.
        rows = self.wait_rows(os.path.join(rec, f"501_{today()}.csv"), 3)
        self.assertEqual(t.interrupt(), 0)
        self.assertEqual(rows[0], ["time", "counter", "Tenth [V]", "Third [V]", "Tiny [A]", "Huge [W]",
                                   'Flow, "raw" [l/min]', "Line\ufffdbreak []", "Gone [V]", "'=Up [V]", "Down [V]"])
        expected = ["0.1", "0.33333334", "1e-7", "3.4028235e+38", "-21.456", "1", "NaN", "inf", "-inf"]
        for row in rows[1:]:
            self.assertEqual(row[2:], expected)
        for text, value in zip(expected[:5], (0.1, 0.33333334, 1e-7, 3.4028235e38, -21.456)):
            self.assertEqual(float32(text), float32(value), text)
        self.assertEqual([float(v) for v in expected[7:]], [math.inf, -math.inf])

    def test_replug_appends_and_other_channels_get_a_file_of_their_own(self):
        one_channel = harness.scenario("""
device serial=4711 name="Thermo" conversion=50ms pause=50ms
  channel name="Temperature" unit="\u00b0C" fmt=%0.2f value=const(21.5)
at 2500ms unplug 4711
at 3500ms plug 4711
""")
        two_channels = harness.scenario("""
device serial=4711 name="Thermo" conversion=50ms pause=50ms
  channel name="Temperature" unit="\u00b0C" fmt=%0.2f value=const(21.5)
  channel name="Humidity" unit="%" fmt=%0.1f value=const(40)
""")
        rec = os.path.join(self.dir, "rec")
        first = os.path.join(rec, f"4711_{today()}.csv")
        second = os.path.join(rec, f"4711_{today()}_2.csv")
        header_one = ["time", "counter", "Temperature [\u00b0C]"]

        t = self.start("-vv", f"--simulate={one_channel}", "--record", rec)
        t.wait_for(r'msg="\[4711\] disconnected"', timeout=10)
        plugged_again = len(rows_of(first))
        self.wait_rows(first, plugged_again + 2)
        self.assertEqual(t.interrupt(), 0)
        self.check_rows(rows_of(first), header_one)

        for layout, path, header in ((two_channels, second, header_one + ["Humidity [%]"]),
                                     (one_channel, first, header_one)):
            others = {p: read_bytes(p) for p in (first, second) if p != path and os.path.exists(p)}
            count = len(rows_of(path)) if os.path.exists(path) else 0
            t = self.start(f"--simulate={layout}", "--record", rec)
            self.wait_rows(path, max(count, 1) + 2)
            self.assertEqual(t.interrupt(), 0)
            self.check_rows(rows_of(path), header)
            for other, content in others.items():
                self.assertEqual(read_bytes(other), content, f"{other} was touched")
        self.assertEqual(recordings(rec), sorted([os.path.basename(first), os.path.basename(second)]))

    def test_full_disk_warns_once_per_file_keeps_the_rest_running_and_resumes(self):
        rec = os.path.join(self.dir, "rec")
        files = [os.path.join(rec, f"{serial}_{today()}.csv") for serial in (990001, 990002)]
        t = self.start("-v", "--simulate=2", "--record", rec)
        for f in files:
            self.wait_rows(f, 3)
        # A file-size limit stands in for the full disk: room for about one more row of the larger
        # file, so that a row is written only in part before the limit.
        largest = max(os.path.getsize(f) for f in files)
        limit = largest + 40
        resource.prlimit(t.proc.pid, resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
        t.wait_for(r'level=warning msg="recording: ', count=2, timeout=15)
        for f in files:
            self.assertLessEqual(os.path.getsize(f), limit)
            rows_of(f)  # whole rows only
        # Every file beyond the limit: each write now fails at once (EFBIG, with SIGXFSZ), and the
        # readings still reach standard output.
        resource.prlimit(t.proc.pid, resource.RLIMIT_FSIZE, (1, resource.RLIM_INFINITY))
        printed = len(re.findall(r"(?m)^SIM Quad Logger / ", t.stdout))
        t.wait_for(r"^SIM Quad Logger / ", count=printed + 3, timeout=10)
        self.assertIsNone(t.proc.poll())

        resource.prlimit(t.proc.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        t.wait_for(r'level=info msg="recording: .* is written again; \d+ readings were lost"', count=2, timeout=10)
        for f in files:
            self.wait_rows(f, len(rows_of(f)) + 2)
        self.assertEqual(t.interrupt(), 0)

        warnings = re.findall(RECORDING_WARNING, t.stdout)
        self.assertEqual(len(warnings), 2, warnings)
        for f, header in zip(files, (THERMO, QUAD)):
            self.assertEqual(len([w for w in warnings if f in w]), 1, (f, warnings))
            self.check_rows(rows_of(f), header)

    def test_an_unusable_folder_is_refused_at_start(self):
        a_file = os.path.join(self.dir, "a-file")
        with open(a_file, "w") as f:
            f.write("x")
        locked = os.path.join(self.dir, "locked")
        os.mkdir(locked, 0o555)
        as_root = os.geteuid() == 0
        cases = [
            # folder, start-up refusal after the folder's name
            (os.path.join(a_file, "rec"), re.escape(f"{a_file} is not a folder")),
            (a_file, re.escape(f"{a_file} is not a folder")),
            # root may write anywhere: the program then runs as nobody
            (locked, "cannot create files in it: Permission denied"),
        ]
        for folder, reason in cases:
            with self.subTest(folder=folder):
                env = dict(os.environ, **ZONE)
                demote = None
                if as_root and folder == locked:
                    os.chmod(self.dir, 0o755)

                    def demote():
                        os.setgid(65534)
                        os.setuid(65534)
                proc = subprocess.run([BINARY, "-vv", "--no-browser", "--simulate=1", "--record", folder],
                                      capture_output=True, text=True, timeout=30, env=env, preexec_fn=demote)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertRegex(proc.stderr, r'^cannot record into "' + re.escape(folder) + '": ' + reason + "\n$")
                self.assertNotIn("msg=wait", proc.stdout, "nothing else started")
        self.assertEqual(os.listdir(locked), [])


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)

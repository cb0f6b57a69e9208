#!/usr/bin/python3
"""The real program answering its history: a generated recording of two days beside a simulated
module that records now; modules recorded but not connected, names learnt from a connected module
and kept over a restart, the file of today growing, damaged rows, the local server's rules, and the
program without --record.

Usage: e2e_history.py <path of the tervano binary> <path of tervano_gen_recording>
"""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)

BINARY = None
GENERATOR = None
ZONE = {"TZ": "Europe/Berlin"}
SIM = 990001  # the serial of --simulate=1's module


def get(addr, target, headers=None):
    """One request; (status, headers as a dict with lower-case names, body as text)."""
    host, port = addr.split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=harness.DEADLINE)
    try:
        conn.request("GET", target, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode("utf-8")
    finally:
        conn.close()


def now_ms():
    return int(time.time() * 1000)


class History(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="tervano-e2e-history-")
        cls.generated = os.path.join(cls.base, "generated")
        subprocess.run([GENERATOR, "--days", "2", "--out", cls.generated, "--spikes",
                        os.path.join(cls.base, "spikes.json")], check=True, capture_output=True,
                       env=harness.environment(ZONE))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def setUp(self):
        self.rec = tempfile.mkdtemp(prefix="rec-", dir=self.base)
        for name in os.listdir(self.generated):
            shutil.copy(os.path.join(self.generated, name), self.rec)
        self.running = []

    def tearDown(self):
        for t in self.running:
            t.kill()
        shutil.rmtree(self.rec, ignore_errors=True)

    def start(self, *args):
        t = harness.Program(BINARY, "--no-browser", "-vv", *args, env=ZONE)
        self.running.append(t)
        return t, t.address()

    def modules(self, addr):
        status, _, body = get(addr, "/history/modules")
        self.assertEqual(status, 200, body)
        return {m["serial"]: m for m in json.loads(body)["modules"]}

    def ask(self, addr, serial, channel, frm, to, buckets):
        status, _, body = get(addr, f"/history?serial={serial}&channel={channel}&from={frm}&to={to}&buckets={buckets}")
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_recorded_and_connected_modules_the_growing_file_and_a_restart(self):
        t, addr = self.start("--simulate=1", "--record", self.rec)
        # The connected module is listed once its first row is written, with its name and formats.
        mods = harness.wait_until("the simulated module in the history",
                                  lambda: (lambda m: m if SIM in m and m[SIM]["name"] else None)(self.modules(addr)))
        self.assertEqual(sorted(mods), [4711, 4712, 4713, SIM])
        sim = mods[SIM]
        self.assertEqual(sim["name"], "SIM Thermo-Hygro")
        self.assertEqual([(c["nb"], c["name"], c["unit"]) for c in sim["channels"]],
                         [(1, "Temperature", "\u00b0C"), (2, "Humidity", "%")])
        self.assertTrue(all(c["fmt"] for c in sim["channels"]), sim)
        # Recorded, not connected: listed with what the files tell, unnamed.
        self.assertEqual(mods[4713]["name"], "")
        self.assertEqual([c["name"] for c in mods[4713]["channels"]], ["Voltage", "Current", "Power", "-12V rail"])
        self.assertLess(mods[4711]["first"], mods[4711]["last"])

        # The file of today grows while it is asked for.
        frm = sim["first"]
        first = self.ask(addr, SIM, 1, frm, now_ms() + 60_000, 20000)
        self.assertEqual(first["kind"], "readings")
        harness.wait_until("more readings of today's file",
                           lambda: len(self.ask(addr, SIM, 1, frm, now_ms() + 60_000, 20000)["points"])
                           >= len(first["points"]) + 2)

        # Two days of a recorded module in 500 buckets.
        m = mods[4711]
        whole = self.ask(addr, 4711, 1, m["first"], m["last"] + 1, 500)
        self.assertEqual(whole["kind"], "buckets")
        self.assertEqual(len(whole["points"]), 500)
        self.assertEqual(sum(p[4] for p in whole["points"]) > 100_000, True)

        # Damaged rows appended to a file: no point from them, and one debug line for the file.
        path = os.path.join(self.rec, sorted(n for n in os.listdir(self.rec) if n.startswith("4712_"))[-1])
        last = mods[4712]["last"]
        with open(path, "ab") as f:
            f.write(b"garbage,1,2\r\n" + b"2001-01-01T00:00:00.000Z,1,1,2,3,4\r\n")
        answer = self.ask(addr, 4712, 1, last - 10_000, last + 10_000, 1000)
        self.assertEqual(answer["points"][-1][0], last)
        t.wait_for(r'msg="history: .*/4712_.*: skipped 2 rows', timeout=harness.DEADLINE)
        self.assertEqual(t.interrupt(), 0)

        # A restart without the module: still listed, still named.
        t, addr = self.start("--record", self.rec)
        mods = self.modules(addr)
        self.assertEqual(mods[SIM]["name"], "SIM Thermo-Hygro")
        self.assertEqual(t.interrupt(), 0)
        self.assertEqual(t.sanitizer_reports(), [])

    def test_the_rules_of_the_local_server_and_no_recording(self):
        t, addr = self.start("--record", self.rec)
        port = addr.split(":")[1]
        status, headers, _ = get(addr, "/history/modules", {"Origin": f"http://localhost:{port}"})
        self.assertEqual((status, headers.get("access-control-allow-origin")), (200, f"http://localhost:{port}"))
        status, headers, _ = get(addr, "/history/modules", {"Origin": f"http://rebound.example:{port}"})
        self.assertEqual((status, headers.get("access-control-allow-origin")), (200, None))
        status, _, _ = get(addr, "/history/modules", {"Host": f"rebound.example:{port}"})
        self.assertEqual(status, 421)
        status, _, body = get(addr, "/history?serial=4711&channel=1&from=2&to=1&buckets=10")
        self.assertEqual((status, body), (400, "from must be before to"))
        self.assertEqual(t.interrupt(), 0)

        t, addr = self.start()
        for target in ("/history/modules", "/history?serial=4711&channel=1&from=1&to=2&buckets=10"):
            status, headers, body = get(addr, target)
            self.assertEqual((status, body), (404, "history needs --record DIR"), target)
            self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(t.interrupt(), 0)


if __name__ == "__main__":
    BINARY, GENERATOR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)

"""The real binary among hostile devices (src/sim/scenarios/malicious.txt): it stays up, keeps reading the
healthy device, and every JSON text it serves stays strict, valid UTF-8 JSON."""
import http.client
import json
import math
import os
import re
import sys
import threading
import time
import unittest

import websocket  # python3-websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)

BINARY = os.environ.get("TERVANO_BIN", "build/tervano")
HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIO = os.path.join(HERE, "..", "..", "src", "sim", "scenarios", "malicious.txt")
RUN_SECONDS = 16

HEALTHY_HEAD = re.compile(r"^SIM Healthy / 700 \(\d+\): $")
HEALTHY_VALUE = re.compile(r"^- Temperature: \d+\.\d\d °C$")


def healthy_readings(stdout):
    return sum(1 for line in stdout.splitlines() if HEALTHY_HEAD.match(line))


def reject_constant(name):
    raise ValueError(f"non-standard JSON constant {name}")


def strict_json(raw, what):
    """Decodes one JSON text as a browser must be able to: strict UTF-8, no raw control character,
    no NaN or Infinity. Raises AssertionError naming `what`."""
    try:
        text = raw.decode("utf-8", "strict")
    except UnicodeDecodeError as e:
        raise AssertionError(f"{what}: invalid UTF-8 ({e}): {raw[:200]!r}")
    bad = [c for c in text if ord(c) < 0x20]
    if bad:
        raise AssertionError(f"{what}: raw control characters {bad[:5]!r}: {text[:300]!r}")
    try:
        return json.loads(text, parse_constant=reject_constant)
    except ValueError as e:
        raise AssertionError(f"{what}: not strict JSON ({e}): {text[:300]!r}")


class WsCollector(threading.Thread):
    """Keeps one websocket on "/ws" open and stores every message's raw bytes."""

    def __init__(self, addr):
        super().__init__(daemon=True)
        self.ws = websocket.create_connection(f"ws://{addr}/ws", timeout=5)
        self.messages = []
        self.error = None
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                opcode, data = self.ws.recv_data()
            except websocket.WebSocketTimeoutException:
                continue
            except Exception as e:  # a closed connection ends the collection
                if not self.stop:
                    self.error = repr(e)
                return
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                if not self.stop:
                    self.error = f"closed by the server: {data!r}"
                return
            self.messages.append((opcode, data))

    def finish(self):
        self.stop = True
        self.ws.close()
        self.join(10)


def get_devices(addr):
    host, port = addr.split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=5)
    try:
        c.request("GET", "/devices")
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


class MaliciousDevices(unittest.TestCase):
    def test_survives_and_serves_only_strict_json(self):
        t = harness.Program(BINARY, "--no-browser", "-vv", f"--simulate={SCENARIO}")
        ws = None
        try:
            addr = t.address(timeout=15)
            ws = WsCollector(addr)
            ws.start()
            t.wait_for(HEALTHY_HEAD.pattern, timeout=15)
            start = time.monotonic()
            responses = []
            progress = []  # (time, healthy readings so far)
            while time.monotonic() - start < RUN_SECONDS:
                self.assertIsNone(t.proc.poll(), "the program ended: " + t.stderr[-3000:])
                status, body = get_devices(addr)
                self.assertEqual(status, 200)
                responses.append(body)
                progress.append((time.monotonic(), healthy_readings(t.stdout)))
                time.sleep(0.25)
            self.assertIsNone(t.proc.poll(), "the program ended: " + t.stderr[-3000:])
            ws.finish()
        finally:
            if ws is not None and ws.is_alive():
                ws.finish()
            status = t.interrupt(timeout=10)

        self.assertEqual(status, 0, t.stderr[-3000:])
        self.assertEqual(t.stderr, "")
        self.assertIsNone(ws.error)

        # The healthy device (polled once a second) was read throughout, never silent for long; the
        # slack is for a loaded machine, not for set-up of the others, which runs on their threads.
        elapsed = progress[-1][0] - progress[0][0]
        readings = progress[-1][1] - progress[0][1]
        self.assertGreaterEqual(readings, int(elapsed) - 3, progress)
        last_change, last_count, longest = progress[0][0], progress[0][1], 0.0
        for when, count in progress:
            if count != last_count:
                longest = max(longest, when - last_change)
                last_change, last_count = when, count
        longest = max(longest, progress[-1][0] - last_change)
        self.assertLess(longest, 4.0, progress)

        # Standard output stays line by line (other threads' lines may come between a heading and
        # its value): each healthy reading has its whole value line; only that device has the channel.
        lines = t.stdout.splitlines()
        heads = sum(1 for line in lines if HEALTHY_HEAD.match(line))
        values = sum(1 for line in lines if HEALTHY_VALUE.match(line))
        self.assertGreater(heads, 0)
        self.assertIn(values, (heads, heads - 1))  # the last value may follow after the interrupt

        # "/devices": strict JSON every time, the healthy device always in it.
        names = {}
        for n, body in enumerate(responses):
            devices = strict_json(body, f"/devices response {n}")
            self.assertIn("700", devices)
            self.assertNotIn(b"<", body)  # HTML-safe escapes
            for serial, d in devices.items():
                names[serial] = d["Name"]
                if serial == "701":
                    self.assertEqual(len(d["Channels"]), 255)
                    self.assertEqual(d["Channels"]["255"]["Name"], "Channel 255")
        self.assertEqual(names.get("700"), "SIM Healthy")
        # Hostile texts arrive as plain strings: markup and control characters unchanged, invalid
        # UTF-8 replaced.
        self.assertEqual(names.get("703"), "SIM <img src=x onerror=alert(1)>")
        self.assertEqual(names.get("704"), "SIM Ctl\x01 \x1b[31mRED\x1b[0m\nsecond line\tTab")
        self.assertTrue(names.get("702", "").startswith("SIM Bad \ufffd"), names.get("702"))
        self.assertIn("701", names)

        # The websocket: text messages only, each strict JSON; live data of the healthy device all
        # along, never more values than a reading carries, never a value that is not finite.
        self.assertGreater(len(ws.messages), 0)
        kinds = {}
        healthy = all_nan = 0
        many = []
        seen_healthy = False
        for n, (opcode, data) in enumerate(ws.messages):
            self.assertEqual(opcode, websocket.ABNF.OPCODE_TEXT, f"message {n}")
            m = strict_json(data, f"websocket message {n}")
            kinds[m["type"]] = kinds.get(m["type"], 0) + 1
            if m["type"] == "devices":
                # Before the healthy device is set up the list may lack it, never afterwards.
                seen_healthy = seen_healthy or "700" in m["data"]
                if seen_healthy:
                    self.assertIn("700", m["data"], f"message {n}")
            if m["type"] == "rt-data":
                d = m["data"]
                values = d["values"]
                healthy += d["serial"] == 700
                self.assertLessEqual(len(values), 15, d)
                for samples in values.values():
                    for s in samples:
                        # null stands for NaN and infinities; 1e999 would read as infinity
                        self.assertTrue(s["value"] is None or math.isfinite(s["value"]), d)
                if d["serial"] == 701:  # 255 channels described, the first 15 read
                    many.append(sorted(values, key=int))
                if d["serial"] == 705:  # NaN everywhere: every channel there, without a value
                    self.assertTrue(values and all(s["value"] is None for ss in values.values() for s in ss), d)
                    all_nan += 1
        self.assertGreater(kinds.get("devices", 0), 1, kinds)  # plugging goes on
        self.assertGreaterEqual(healthy, int(elapsed) - 3, kinds)
        self.assertIn([str(i) for i in range(1, 16)], many)
        self.assertGreater(all_nan, 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

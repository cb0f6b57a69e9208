#!/usr/bin/python3
"""The program with simulated devices publishing to a real mosquitto broker on a free loopback port.

Usage: e2e_mqtt.py <path of the tervano binary>
"""
import email.utils
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None
MOSQUITTO = "/usr/sbin/mosquitto"

# The first two demo devices of --simulate=2: serial, name, and per channel name, unit and the
# number of decimals its display format gives (None: the general or exponent form).
DEVICES = {
    990001: ("SIM Thermo-Hygro", [("Temperature", "\u00b0C", 2), ("Humidity", "%", 1)]),
    990002: ("SIM Quad Logger", [("Voltage", "V", 3), ("Current", "A", None), ("Power", "W", None),
                                 ("Board temperature", "\u00b0C", 1)]),
}

DAYS = "Mon|Tue|Wed|Thu|Fri|Sat|Sun"
MONTHS = "Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec"
VALUE_PAYLOAD = re.compile(
    r'^\{"value": (?P<value>null|-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:e[+-][0-9]+)?), '
    r'"unit": "(?P<unit>(?:[^"\\]|\\.)*)", '
    r'"time": "(?P<time>(?:' + DAYS + r'), [0-9]{2} (?:' + MONTHS + r') [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4})"\}$')


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on a free port of 127.0.0.1, with its log in a temporary directory."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tervano-e2e-mqtt-")
        os.chmod(self.dir, 0o755)  # mosquitto started as root reads as its own user
        self.port = free_port()
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % self.port)
        self.log_path = os.path.join(self.dir, "mosquitto.log")
        self.proc = None

    def start(self):
        self.log_file = open(self.log_path, "ab")
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=self.log_file,
                                     stderr=subprocess.STDOUT)
        end = time.monotonic() + 5
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("mosquitto exited: " + self.log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("mosquitto does not accept connections: " + self.log())

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        if self.proc is not None:
            self.log_file.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Subscriber:
    """A plain-socket MQTT 3.1.1 subscriber that records (arrival, topic, payload, qos, retain)."""

    def __init__(self, port, topic_filter):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        body = self._str(b"MQTT") + bytes([4, 0x02]) + struct.pack(">H", 0) + self._str(b"tervano-e2e-sub")
        self._send(0x10, body)
        head, body = self._read(5)
        if head >> 4 != 2 or body[1] != 0:
            raise RuntimeError("subscriber not accepted")
        self._send(0x82, struct.pack(">H", 1) + self._str(topic_filter.encode()) + b"\x00")
        head, body = self._read(5)
        if head >> 4 != 9 or body[2] != 0:
            raise RuntimeError("subscription refused")

    @staticmethod
    def _str(b):
        return struct.pack(">H", len(b)) + b

    def _send(self, head, body):
        n, rl = len(body), bytearray()
        while True:
            b, n = n & 0x7F, n >> 7
            rl.append(b | (0x80 if n else 0))
            if not n:
                break
        self.sock.sendall(bytes([head]) + bytes(rl) + body)

    def _read_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError("broker closed the subscriber")
            out += chunk
        return out

    def _read(self, timeout):
        self.sock.settimeout(timeout)
        head = self._read_exact(1)[0]
        self.sock.settimeout(5)
        n, shift = 0, 0
        while True:
            b = self._read_exact(1)[0]
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return head, self._read_exact(n) if n else b""

    def collect(self, seconds):
        """Every PUBLISH that arrives within `seconds`."""
        got = []
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return got
            try:
                head, body = self._read(left)
            except socket.timeout:
                return got
            if head >> 4 != 3:
                continue
            qos, retain = (head >> 1) & 3, head & 1
            tlen = struct.unpack(">H", body[:2])[0]
            start = 2 + tlen + (2 if qos else 0)
            got.append((time.time(), body[2:2 + tlen].decode(), body[start:], qos, retain))

    def close(self):
        try:
            self._send(0xE0, b"")
        finally:
            self.sock.close()


def outside_strings(text):
    """The characters of a JSON text that are not inside string literals."""
    out, in_str, esc = [], False, False
    for ch in text:
        if in_str:
            if esc:
                esc = False
            elif ch == "\\":
                esc = True
            elif ch == '"':
                in_str = False
        elif ch == '"':
            in_str = True
        else:
            out.append(ch)
    return "".join(out)


class MqttEndToEnd(unittest.TestCase):
    def setUp(self):
        self.broker = Broker()
        self.addCleanup(self.broker.stop)
        self.broker.start()
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.addCleanup(self.out.close)
        self.addCleanup(self.err.close)

    def start_program(self, *args):
        proc = subprocess.Popen([BINARY, "--no-browser", *args], stdout=self.out, stderr=self.err,
                                stdin=subprocess.DEVNULL)

        def end():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(end)
        return proc

    def stderr_text(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def test_devices_and_values_reach_subscribers(self):
        sub = Subscriber(self.broker.port, "/kvo/#")
        self.addCleanup(sub.close)
        proc = self.start_program("--simulate=2", "--mqtt", "--broker", ":%d" % self.broker.port)
        msgs = sub.collect(7)
        self.assertIsNone(proc.poll(), "the program ended early: " + self.stderr_text())

        by_device = {serial: [] for serial in DEVICES}
        for arrival, topic, payload, qos, retain in msgs:
            self.assertEqual(qos, 0, topic)
            self.assertEqual(retain, 0, topic)
            m = re.fullmatch(r"/kvo/([0-9]+)(/.*)?", topic)
            self.assertIsNotNone(m, topic)
            serial = int(m.group(1))
            self.assertIn(serial, DEVICES, topic)
            by_device[serial].append((arrival, topic, payload))

        for serial, (name, channels) in DEVICES.items():
            seq = by_device[serial]
            self.assertGreater(len(seq), 1 + 2 * len(channels), "too few messages for %d" % serial)
            # The announcement comes first, exactly once: the device model's compact JSON.
            _, topic, payload = seq[0]
            self.assertEqual(topic, "/kvo/%d" % serial)
            text = payload.decode("utf-8")
            self.assertFalse(re.search(r"\s", outside_strings(text)), "not compact: " + text)
            dev = json.loads(text)
            self.assertEqual(list(dev.keys()), ["Serial", "CapClass", "Name", "NbChannels", "Description"])
            self.assertEqual(dev["Serial"], serial)
            self.assertEqual(dev["CapClass"], 2)
            self.assertEqual(dev["Name"], name)
            self.assertEqual(dev["NbChannels"], len(channels))
            self.assertIn("Dict", dev["Description"])
            self.assertEqual([t for _, t, _ in seq].count("/kvo/%d" % serial), 1)

            # Then one message per channel per reading, in channel order.
            values = seq[1:]
            whole = len(values) - len(values) % len(channels)
            for i, (arrival, topic, payload) in enumerate(values[:whole]):
                ch_name, unit, decimals = channels[i % len(channels)]
                self.assertEqual(topic, "/kvo/%d/%s" % (serial, ch_name))
                text = payload.decode("utf-8")
                m = VALUE_PAYLOAD.match(text)
                self.assertIsNotNone(m, text)
                self.assertEqual(json.loads(text)["unit"], unit, text)
                value = m.group("value")
                if decimals is not None:
                    self.assertRegex(value, r"^-?[0-9]+\.[0-9]{%d}$" % decimals, text)
                stamp = email.utils.parsedate_to_datetime(m.group("time"))
                self.assertEqual(stamp.utcoffset().total_seconds(),
                                 time.localtime(stamp.timestamp()).tm_gmtoff, text)
                # The reading's time stamp is the tick's, taken shortly before the publish.
                self.assertLessEqual(abs(arrival - stamp.timestamp()), 5, text)
            # All channels of one reading carry the same time stamp.
            for r in range(0, whole, len(channels)):
                stamps = {VALUE_PAYLOAD.match(p.decode()).group("time") for _, _, p in values[r:r + len(channels)]}
                self.assertEqual(len(stamps), 1, stamps)

        # Ctrl-C: the program sends DISCONNECT (the broker logs a clean disconnect) and exits 0.
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0, self.stderr_text())
        time.sleep(0.2)
        self.assertRegex(self.broker.log(), r"Client auto-\S+ disconnected\.")

    def test_broker_option_alone_publishes_nothing(self):
        sub = Subscriber(self.broker.port, "#")
        self.addCleanup(sub.close)
        proc = self.start_program("--simulate=1", "--broker", ":%d" % self.broker.port)
        msgs = sub.collect(3)
        self.assertIsNone(proc.poll(), "the program ended early: " + self.stderr_text())
        self.assertEqual([t for _, t, _, _, _ in msgs if t.startswith("/kvo")], [])
        self.assertNotRegex(self.broker.log(), r"as auto-")

    def test_no_broker_listening_ends_with_status_2(self):
        port = free_port()
        proc = self.start_program("--simulate=1", "--mqtt", "--broker", ":%d" % port)
        self.assertEqual(proc.wait(timeout=20), 2)
        err = self.stderr_text()
        self.assertIn("tcp://127.0.0.1:%d" % port, err)

    def test_unknown_scheme_ends_with_status_2(self):
        proc = self.start_program("--mqtt", "--broker", "http://127.0.0.1:%d" % self.broker.port)
        self.assertEqual(proc.wait(timeout=20), 2)
        self.assertIn("unknown protocol", self.stderr_text())


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])

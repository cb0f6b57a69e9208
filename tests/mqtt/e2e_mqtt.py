#!/usr/bin/python3
"""The program with simulated devices publishing to a real mosquitto broker on a free loopback port.

Usage: e2e_mqtt.py <path of the tervano binary>
"""
import email.utils
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)
from harness import Subscriber  # noqa: E402

BINARY = None

# The first two demo devices of --simulate=2: serial, name, and per channel name, unit and the
# number of decimals its display format gives (None: the general or exponent form).
DEVICES = {
    990001: ("SIM Thermo-Hygro", [("Temperature", "\u00b0C", 2), ("Humidity", "%", 1)]),
    990002: ("SIM Quad Logger", [("Voltage", "V", 3), ("Current", "A", None), ("Power", "W", None),
                                 ("Board temperature", "\u00b0C", 1)]),
}

# Two modules for discovery; the first is pulled out and put back while the program runs.
DISCOVERY_SCENARIO = """
device serial=990101 name="E2E Climate" sw=1.4 swdesc="e2e"
  channel name="Temperature" unit="\u00b0C" fmt=%0.2f value=sine(20, 5, 60)
  channel name="Humidity" unit="%" fmt=%0.1f value=const(45)
device serial=990102 name="E2E Power"
  channel name="Voltage" unit="V" fmt=%0.3f value=const(12)
  channel name="Current" unit="A" fmt=%g value=const(0.5)
  channel name="Luminance" unit="lx" fmt=%g value=const(300)
  channel name="Board temperature" unit="degC" fmt=%0.1f value=const(30)
at 8s unplug 990101
at 10s plug 990101
"""

DAYS = "Mon|Tue|Wed|Thu|Fri|Sat|Sun"
MONTHS = "Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec"
VALUE_PAYLOAD = re.compile(
    r'^\{"value": (?P<value>null|-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:e[+-][0-9]+)?), '
    r'"unit": "(?P<unit>(?:[^"\\]|\\.)*)", '
    r'"time": "(?P<time>(?:' + DAYS + r'), [0-9]{2} (?:' + MONTHS + r') [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4})"\}$')


def publish_once(port, topic, payload, retain=False):
    """Publishes one message and leaves with DISCONNECT, so the broker has it when this returns."""
    client = Subscriber(port)
    client.publish(topic, payload, retain)
    client.close()


def retained_until(port, topic_filter, done, limit=20):
    """{topic: payload} of what the broker keeps retained under the filter, as a fresh subscriber
    sees it; looked at again until `done(kept)` holds or `limit` seconds pass."""
    end = time.monotonic() + limit
    while True:
        sub = Subscriber(port, topic_filter)
        kept = {t: p for _, t, p, _, r in sub.collect_quiet(0.5) if r}
        sub.close()
        if done(kept) or time.monotonic() > end:
            return kept
        time.sleep(0.2)


def availability_root():
    """The program's availability topics: "tervano/" and this computer's host name."""
    return "tervano/" + (re.sub(r"[^A-Za-z0-9._-]", "_", socket.gethostname()) or "localhost")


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
        self.broker = harness.Mosquitto()
        self.addCleanup(self.broker.close)
        self.broker.start()

    def start_program(self, *args, env=None):
        program = harness.Program(BINARY, "--no-browser", *args, env=env)
        self.addCleanup(program.kill)
        return program

    def test_devices_and_values_reach_subscribers(self):
        sub = Subscriber(self.broker.port, "/kvo/#")
        self.addCleanup(sub.close)
        program = self.start_program("--simulate=2", "--mqtt", "--broker", ":%d" % self.broker.port)
        msgs = sub.collect(7)
        self.assertIsNone(program.proc.poll(), "the program ended early: " + program.stderr)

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
        self.assertEqual(program.interrupt(timeout=10), 0, program.stderr)
        time.sleep(0.2)
        self.assertRegex(self.broker.log(), r"Client auto-\S+ disconnected\.")

    def test_discovery_and_availability(self):
        """Two modules, one of them unplugged and plugged in again: retained configs for every
        channel naming the value topics, the module's availability following it, the configs again
        after the server's birth message, and the last will after a hard kill."""
        scenario = os.path.join(self.broker.dir, "two.txt")
        with open(scenario, "w") as f:
            f.write(DISCOVERY_SCENARIO)
        live = Subscriber(self.broker.port, "#")
        self.addCleanup(live.close)
        program = self.start_program("--simulate=" + scenario, "--mqtt", "--mqtt-discovery", "--broker",
                                  ":%d" % self.broker.port)

        configs = retained_until(self.broker.port, "homeassistant/#", lambda k: len(k) == 6)
        self.assertIsNone(program.proc.poll(), "the program ended early: " + program.stderr)
        root = availability_root()
        expected = {(990101, 1): ("Temperature", "\u00b0C", "temperature"),
                    (990101, 2): ("Humidity", "%", "humidity"),
                    (990102, 1): ("Voltage", "V", "voltage"),
                    (990102, 2): ("Current", "A", "current"),
                    (990102, 3): ("Luminance", "lx", None),
                    (990102, 4): ("Board temperature", "\u00b0C", "temperature")}
        self.assertEqual(sorted(configs), sorted("homeassistant/sensor/tervano_%d/ch%d/config" % k for k in expected))
        for (serial, ch), (name, unit, device_class) in expected.items():
            c = json.loads(configs["homeassistant/sensor/tervano_%d/ch%d/config" % (serial, ch)])
            self.assertEqual(c["name"], name)
            self.assertEqual(c["unique_id"], "tervano_%d_ch%d" % (serial, ch))
            self.assertEqual(c["state_topic"], "/kvo/%d/%s" % (serial, name))
            self.assertEqual(c["value_template"], "{{ value_json.value }}")
            self.assertEqual(c["unit_of_measurement"], unit)
            self.assertEqual(c.get("device_class"), device_class)
            self.assertEqual(c["state_class"], "measurement")
            self.assertEqual([a["topic"] for a in c["availability"]],
                             [root + "/status", "%s/%d/status" % (root, serial)])
            self.assertEqual(c["availability_mode"], "all")
            self.assertEqual(c["device"]["identifiers"], ["tervano_%d" % serial])
        self.assertEqual(json.loads(configs["homeassistant/sensor/tervano_990101/ch1/config"])["device"],
                         {"identifiers": ["tervano_990101"], "name": "SIM E2E Climate 990101",
                          "model": "SIM E2E Climate", "sw_version": "v1.4 (e2e)"})

        # A subscriber that comes later has the announcements and the availability.
        status = retained_until(self.broker.port, "tervano/#", lambda k: len(k) >= 3)
        self.assertEqual(status, {root + "/status": b"online", root + "/990101/status": b"online",
                                  root + "/990102/status": b"online"})
        announced = retained_until(self.broker.port, "/kvo/+", lambda k: len(k) == 2)
        self.assertEqual(sorted(announced), ["/kvo/990101", "/kvo/990102"])
        self.assertEqual(json.loads(announced["/kvo/990101"])["Serial"], 990101)

        # The server starts: all six configs once more (the climate module's may also come from its
        # re-plugging, hence the set of topics).
        publish_once(self.broker.port, "homeassistant/status", b"online")

        def after_birth(msgs):
            born = [i for i, m in enumerate(msgs) if m[1] == "homeassistant/status"]
            return {m[1] for m in msgs[born[0]:] if m[1].startswith("homeassistant/sensor/")} if born else set()
        seen = live.collect_until(lambda msgs: after_birth(msgs) == set(configs))
        self.assertEqual(after_birth(seen), set(configs))

        # The climate module is pulled out and put back (the scenario's timeline).
        module_status = root + "/990101/status"

        def climate(msgs):
            return [m[2] for m in msgs if m[1] == module_status]
        seen += live.collect_until(lambda msgs: climate(seen + msgs)[-2:] == [b"offline", b"online"])
        states = climate(seen)
        self.assertEqual(states[-2:], [b"offline", b"online"], states)
        self.assertIn(b"online", states[:-2])

        # A hard kill: the broker says "offline" for the program by itself.
        program.kill()
        status = retained_until(self.broker.port, root + "/status", lambda k: k.get(root + "/status") == b"offline")
        self.assertEqual(status, {root + "/status": b"offline"})

    def test_password_and_tls_brokers(self):
        """A broker with a password file and one with TLS: right credentials and the right CA
        connect; a wrong password or CA ends the start with status 2 and says why, without the
        password."""
        broker = harness.Mosquitto(
            "per_listener_settings true\n"
            "listener {port} 127.0.0.1\nallow_anonymous false\npassword_file {dir}/passwd\n"
            "listener {port2} 127.0.0.1\nallow_anonymous true\n"
            "cafile {dir}/ca.pem\ncertfile {dir}/server.pem\nkeyfile {dir}/server.key\n")
        self.addCleanup(broker.close)
        ca = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2"]
        for args in (ca + ["-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=e2e-ca"],
                     ca + ["-keyout", "other.key", "-out", "other.pem", "-subj", "/CN=e2e-other"],
                     ca + ["-keyout", "server.key", "-out", "server.pem", "-subj", "/CN=localhost", "-CA", "ca.pem",
                           "-CAkey", "ca.key", "-addext", "subjectAltName=DNS:localhost"],
                     ["mosquitto_passwd", "-c", "-b", "passwd", "ann", "s3cret!"]):
            subprocess.run(args, cwd=broker.dir, check=True, capture_output=True)
        for name in ("server.key", "passwd"):
            os.chmod(os.path.join(broker.dir, name), 0o644)
        broker.start()

        def connected(port, user, since):
            """Whether the broker's log after offset `since` shows a client accepted on `port`."""
            pattern = r"New connection from (\S+) on port %d\.\n.*New client connected from \1 as auto-\S+ \(%s\)" % (
                port, r"p2, c1, k30, u'%s'" % user if user else r"p2, c1, k30")
            end = time.monotonic() + 15
            while time.monotonic() < end and not re.search(pattern, broker.log()[since:]):
                time.sleep(0.1)
            return re.search(pattern, broker.log()[since:]) is not None

        def refused(*args):
            program = self.start_program("--mqtt", *args)
            return program.finish(timeout=30), program.stderr

        status, err = refused("--broker", "tcp://ann:wrong-pw@127.0.0.1:%d" % broker.port)
        self.assertEqual(status, 2, err)
        self.assertIn("not authorised", err)
        self.assertNotIn("wrong-pw", err)

        status, err = refused("--broker", "mqtts://localhost:%d" % broker.port2, "--broker-ca",
                              os.path.join(broker.dir, "other.pem"))
        self.assertEqual(status, 2, err)
        self.assertIn("broker certificate refused", err)

        since = len(broker.log())
        program = self.start_program("--mqtt", "--broker", "tcp://ann@127.0.0.1:%d" % broker.port,
                                     env={"TERVANO_MQTT_PASSWORD": "s3cret!"})
        self.assertTrue(connected(broker.port, "ann", since), broker.log())
        self.assertIsNone(program.proc.poll(), program.stderr)
        self.assertEqual(program.interrupt(timeout=10), 0)

        since = len(broker.log())
        program = self.start_program("--mqtt", "--broker", "mqtts://localhost:%d" % broker.port2, "--broker-ca",
                                     os.path.join(broker.dir, "ca.pem"))
        self.assertTrue(connected(broker.port2, None, since), broker.log())
        self.assertIsNone(program.proc.poll(), program.stderr)

    def test_broker_option_alone_publishes_nothing(self):
        sub = Subscriber(self.broker.port, "#")
        self.addCleanup(sub.close)
        program = self.start_program("--simulate=1", "--broker", ":%d" % self.broker.port)
        msgs = sub.collect(3)
        self.assertIsNone(program.proc.poll(), "the program ended early: " + program.stderr)
        self.assertEqual([t for _, t, _, _, _ in msgs if t.startswith("/kvo")], [])
        self.assertNotRegex(self.broker.log(), r"as auto-")

    def test_no_broker_listening_ends_with_status_2(self):
        port = harness.free_port()
        program = self.start_program("--simulate=1", "--mqtt", "--broker", ":%d" % port)
        self.assertEqual(program.finish(timeout=20), 2)
        self.assertIn("tcp://127.0.0.1:%d" % port, program.stderr)

    def test_unknown_scheme_ends_with_status_2(self):
        program = self.start_program("--mqtt", "--broker", "http://127.0.0.1:%d" % self.broker.port)
        self.assertEqual(program.finish(timeout=20), 2)
        self.assertIn("unknown protocol", program.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])

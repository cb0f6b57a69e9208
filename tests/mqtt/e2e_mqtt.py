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


def object_id(name, unit):
    """The discovery object id of a channel: name and unit, letters and digits as they are and every
    other byte as "_" and two hex digits, joined by "-"."""
    def part(text):
        return "".join(chr(b) if chr(b).isascii() and chr(b).isalnum() else "_%02x" % b for b in text.encode())
    return part(name) + "-" + part(unit)


def make_tls_files(directory):
    """A test authority, another one, a server certificate for localhost from the first, a private
    key alone and a few files that are no use as a CA file, in `directory`."""
    ca = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2"]
    for args in (ca + ["-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=e2e-ca"],
                 ca + ["-keyout", "other.key", "-out", "other.pem", "-subj", "/CN=e2e-other"],
                 ca + ["-keyout", "server.key", "-out", "server.pem", "-subj", "/CN=localhost", "-CA", "ca.pem",
                       "-CAkey", "ca.key", "-addext", "subjectAltName=DNS:localhost"]):
        subprocess.run(args, cwd=directory, check=True, capture_output=True)
    os.chmod(os.path.join(directory, "server.key"), 0o644)
    open(os.path.join(directory, "empty.pem"), "w").close()
    os.mkdir(os.path.join(directory, "folder.pem"))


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
        units = {"Board temperature": "degC"}  # as the module writes it, where the server's differs

        def config_topic(serial, name, unit):
            return "homeassistant/sensor/tervano_%d/%s/config" % (serial, object_id(name, units.get(name, unit)))
        self.assertEqual(sorted(configs), sorted(config_topic(serial, *v[:2]) for (serial, _), v in expected.items()))
        for (serial, ch), (name, unit, device_class) in expected.items():
            c = json.loads(configs[config_topic(serial, name, unit)])
            self.assertEqual(c["name"], name)
            self.assertEqual(c["unique_id"], "tervano_%d_%s" % (serial, object_id(name, units.get(name, unit))))
            self.assertEqual(c["state_topic"], "/kvo/%d/%s" % (serial, name))
            self.assertEqual(c["value_template"], "{{ value_json.value }}")
            self.assertEqual(c["unit_of_measurement"], unit)
            self.assertEqual(c.get("device_class"), device_class)
            self.assertEqual(c["state_class"], "measurement")
            self.assertEqual([a["topic"] for a in c["availability"]],
                             [root + "/status", "%s/%d/status" % (root, serial)])
            self.assertEqual(c["availability_mode"], "all")
            self.assertEqual(c["device"]["identifiers"], ["tervano_%d" % serial])
        self.assertEqual(json.loads(configs[config_topic(990101, "Temperature", "\u00b0C")])["device"],
                         {"identifiers": ["tervano_990101"], "name": "SIM E2E Climate 990101", "manufacturer": "KVO",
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

    def password_and_tls_broker(self, user, password):
        """A started broker with two listeners: `port` takes only `user` with `password`, `port2`
        takes anyone over TLS with the certificates of make_tls_files."""
        broker = harness.Mosquitto(
            "per_listener_settings true\n"
            "listener {port} 127.0.0.1\nallow_anonymous false\npassword_file {dir}/passwd\n"
            "listener {port2} 127.0.0.1\nallow_anonymous true\n"
            "cafile {dir}/ca.pem\ncertfile {dir}/server.pem\nkeyfile {dir}/server.key\n")
        self.addCleanup(broker.close)
        make_tls_files(broker.dir)
        subprocess.run(["mosquitto_passwd", "-c", "-b", "passwd", user, password], cwd=broker.dir, check=True,
                       capture_output=True)
        os.chmod(os.path.join(broker.dir, "passwd"), 0o644)
        broker.start()
        return broker

    def test_password_and_tls_brokers(self):
        """A broker with a password file and one with TLS: right credentials and the right CA
        connect; a wrong password or CA ends the start with status 2 and says why, without the
        password."""
        broker = self.password_and_tls_broker("ann", "s3cret!")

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

    def test_no_output_holds_a_password(self):
        """Passwords with the characters a URI gives a meaning ("#", "/", "?", "@", ":"), given to
        --broker and to every other option, right and wrong, in the URI and in the environment: the
        program says what is wrong (or connects to the right host), and no line it writes, on
        standard output (its log, here at debug level) or standard error, holds the password."""
        # Every password holds this, so that a part of one that leaks is caught as well.
        core = "Zq7k9"
        right = core + "#x/" + core + "?y@" + core + ":z"
        broker = self.password_and_tls_broker("ann", right)
        nobody = harness.free_port()
        pw = "%s#%s/%s?%s" % (core, core, core, core)

        # (arguments, environment, exit status or None for running, text that must be on standard error)
        refused = [
            (["--mqtt", "--broker", "mqtt://ann:%s#x@127.0.0.1:%d" % (core, nobody)], None, 2,
             "mqtt connect to tcp://127.0.0.1:%d: " % nobody),
            (["--mqtt", "--broker", "mqtt://ann:4711/%s@127.0.0.1:%d" % (core, nobody)], None, 2,
             "mqtt connect to tcp://127.0.0.1:%d: " % nobody),
            (["--mqtt=mqtt://user:%s@host" % pw], None, 2,
             'invalid argument "mqtt://user:***@host" for "--mqtt" flag: parsing "mqtt://user:***@host": '
             'invalid syntax'),
            (["--verbose=tcp://ann:%s@h" % pw], None, 2, 'invalid argument "tcp://ann:***@h" for "-v, --verbose"'),
            (["--tcp://ann:%s@h" % pw], None, 2, "unknown flag: --tcp://ann:***@h"),
            (["---broker=tcp://ann:%s@h" % pw], None, 2, "bad flag syntax: ---broker=tcp:***@h"),
            (["-xtcp://ann:%s@h" % pw], None, 2, "unknown shorthand flag: 'x' in -xtcp://ann:***@h"),
            (["--siteplex", "tcp://ann:%s@h:1" % pw], None, 2, 'invalid --siteplex address "tcp://ann:***@h:1"'),
            (["--metrics", "ann:%s@h:1" % pw], None, 2, 'invalid --metrics address "ann:***@h:1"'),
            (["--mqtt", "--broker", "tcp://ann:%s@127.0.0.1:99999" % pw], None, 2,
             'broker "tcp://ann:***@127.0.0.1:99999": the port must be a number from 1 to 65535'),
            (["--mqtt", "--broker", "http://ann:%s@127.0.0.1" % pw], None, 2,
             'unknown protocol: broker "http://ann:***@127.0.0.1"'),
            (["--mqtt", "--broker", "tcp://ann:%s%%zz@127.0.0.1" % pw], None, 2,
             'a "%" in the user part is not followed by two hex digits'),
            (["--mqtt", "--broker", "unix://ann:%s@/run/mosquitto.sock" % pw], None, 2,
             "unix socket brokers are not supported: unix://ann:***@/run/mosquitto.sock"),
            (["--mqtt", "--broker", "tcp://ann:%s@127.0.0.1:%d" % (pw, broker.port)], None, 2, "not authorised"),
            (["-vv", "--mqtt", "--broker", "tcp://ann@127.0.0.1:%d" % broker.port], {"TERVANO_MQTT_PASSWORD": pw}, 2,
             "not authorised"),
            (["--mqtt", "--broker", "mqtts://ann:%s@localhost:%d" % (pw, broker.port2), "--broker-ca",
              os.path.join(broker.dir, "empty.pem")], None, 2, "it is empty"),
            (["--mqtt", "--broker", "mqtts://ann:%s@localhost:%d" % (pw, broker.port2), "--broker-ca",
              os.path.join(broker.dir, "other.pem")], None, 2, "broker certificate refused"),
        ]
        for args, env, status, said in refused:
            with self.subTest(args=args):
                program = self.start_program(*args, env=env)
                self.assertEqual(program.finish(timeout=30), status, program.stderr)
                self.assertIn(said, program.stderr)
                for name, text in (("standard output", program.stdout), ("standard error", program.stderr)):
                    self.assertNotIn(core, text, name)

        # The right password, unencoded in the URI or in the environment, reaches the broker at the
        # host after the last "@"; the debug log, the warning about a CA file that a broker without
        # TLS does not use (it names the broker) and the shutdown say nothing of it.
        uri = "mqtt://ann:%s@127.0.0.1:%d/path?q#f" % (right, broker.port)
        runs = [
            (["--broker", uri, "--broker-ca", os.path.join(broker.dir, "ca.pem")], None,
             "mqtt://ann:***@127.0.0.1:%d/path?q#f does not use TLS" % broker.port),
            (["--broker", "tcp://ann@127.0.0.1:%d" % broker.port], {"TERVANO_MQTT_PASSWORD": right}, None),
        ]
        for args, env, logged in runs:
            with self.subTest(args=args):
                since = len(broker.log())
                program = self.start_program("-vv", "--simulate=1", "--mqtt", *args, env=env)
                pattern = r"New client connected from 127\.0\.0\.1:\d+ as auto-\S+ \(p2, c1, k30, u'ann'\)"
                harness.wait_until("the broker's welcome", lambda: re.search(pattern, broker.log()[since:]))
                program.wait_for(r"990001", timeout=15)
                self.assertEqual(program.interrupt(timeout=10), 0, program.stderr)
                if logged:
                    self.assertIn(logged, program.stdout)
                for name, text in (("standard output", program.stdout), ("standard error", program.stderr)):
                    self.assertNotIn(core, text, name)

    def test_children_do_not_get_the_password(self):
        """The password variable is read and taken out of the environment at start: the broker gets
        it, the browser opener (a stand-in that writes down its environment) does not, with
        --mqtt or without."""
        broker = harness.Mosquitto("listener {port} 127.0.0.1\nallow_anonymous false\npassword_file {dir}/passwd\n")
        self.addCleanup(broker.close)
        password = "Zq7k9-env#/?@"
        subprocess.run(["mosquitto_passwd", "-c", "-b", "passwd", "ann", password], cwd=broker.dir, check=True,
                       capture_output=True)
        os.chmod(os.path.join(broker.dir, "passwd"), 0o644)
        broker.start()
        opener = os.path.join(broker.dir, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nenv > "$(dirname "$0")/opener-env.$$.tmp" && mv "$(dirname "$0")/opener-env.$$.tmp" '
                    '"$(dirname "$0")/opener-env"\n')
        os.chmod(opener, 0o755)
        env = {"TERVANO_MQTT_PASSWORD": password, "PATH": broker.dir + ":" + os.environ["PATH"],
               "DISPLAY": None, "WAYLAND_DISPLAY": None, "DBUS_SESSION_BUS_ADDRESS": None}
        written = os.path.join(broker.dir, "opener-env")

        def opener_env():
            try:
                with open(written) as f:
                    return f.read()
            except FileNotFoundError:
                return None

        for mqtt in (["--mqtt", "--broker", "tcp://ann@127.0.0.1:%d" % broker.port], []):
            with self.subTest(mqtt=mqtt):
                since = len(broker.log())
                program = harness.Program(BINARY, "--simulate=1", *mqtt, env=env)
                self.addCleanup(program.kill)
                seen = harness.wait_until("the opener", opener_env)
                os.remove(written)
                self.assertIn("PATH=", seen)  # it did write its environment
                self.assertNotIn("TERVANO_MQTT_PASSWORD", seen)
                self.assertNotIn("Zq7k9", seen)
                if mqtt:
                    harness.wait_until("the broker's welcome", lambda: re.search(
                        r"New client connected from \S+ as auto-\S+ \(p2, c1, k30, u'ann'\)", broker.log()[since:]))
                self.assertEqual(program.interrupt(timeout=10), 0, program.stderr)

    def test_channels_of_one_name_publish_apart(self):
        """Two channels named alike: the first on the plain topic, the second on "<name>_ch2", and
        each discovery config reads its own channel's topic."""
        scenario = harness.scenario("""
device serial=990201 name="E2E Twins"
  channel name="Temperature" unit="\u00b0C" fmt=%0.1f value=const(21)
  channel name="Temperature" unit="\u00b0C" fmt=%0.1f value=const(35)
  channel name="Humidity" unit="%" fmt=%0.1f value=const(45)
""")
        self.addCleanup(os.remove, scenario)
        sub = Subscriber(self.broker.port, "/kvo/990201/#")
        self.addCleanup(sub.close)
        program = self.start_program("--simulate=" + scenario, "--mqtt", "--mqtt-discovery", "--broker",
                                     ":%d" % self.broker.port)
        values = {}
        readings = [m for m in sub.collect_until(lambda msgs: len({m[1] for m in msgs}) >= 4) if m[1] != "/kvo/990201"]
        for _, topic, payload, _, _ in readings:
            values.setdefault(topic, set()).add(json.loads(payload)["value"])
        self.assertEqual(values, {"/kvo/990201/Temperature": {21.0}, "/kvo/990201/Temperature_ch2": {35.0},
                                  "/kvo/990201/Humidity": {45.0}}, program.stderr)
        configs = retained_until(self.broker.port, "homeassistant/sensor/tervano_990201/+/config",
                                 lambda k: len(k) == 3)
        state = {t.split("/")[3]: json.loads(p)["state_topic"] for t, p in configs.items()}
        self.assertEqual(state, {object_id("Temperature", "\u00b0C"): "/kvo/990201/Temperature",
                                 object_id("Temperature", "\u00b0C") + "-2": "/kvo/990201/Temperature_ch2",
                                 object_id("Humidity", "%"): "/kvo/990201/Humidity"})

    def test_configs_of_a_changed_layout_go(self):
        """The broker keeps configs from earlier runs: one in the form of earlier versions ("ch1")
        and one of another module. A run with three channels leaves its three (and the other
        module's); the next run, with one channel fewer, leaves two."""
        publish_once(self.broker.port, "homeassistant/sensor/tervano_990301/ch1/config", b'{"name": "old"}', True)
        publish_once(self.broker.port, "homeassistant/sensor/tervano_990399/ch1/config", b'{"name": "other"}', True)
        layouts = [[("Temperature", "\u00b0C"), ("Pressure", "hPa"), ("Humidity", "%")],
                   [("Temperature", "\u00b0C"), ("Humidity", "%")]]
        for layout in layouts:
            with self.subTest(layout=layout):
                scenario = harness.scenario('device serial=990301 name="E2E Layout"\n' + "".join(
                    '  channel name="%s" unit="%s" value=const(1)\n' % c for c in layout))
                self.addCleanup(os.remove, scenario)
                program = self.start_program("--simulate=" + scenario, "--mqtt", "--mqtt-discovery", "--broker",
                                             ":%d" % self.broker.port)
                wanted = {"homeassistant/sensor/tervano_990301/%s/config" % object_id(*c) for c in layout}
                wanted.add("homeassistant/sensor/tervano_990399/ch1/config")
                kept = retained_until(self.broker.port, "homeassistant/sensor/#", lambda k: set(k) == wanted)
                self.assertEqual(set(kept), wanted, program.stderr)
                self.assertEqual(program.interrupt(timeout=10), 0, program.stderr)

    def test_unusable_ca_file_is_named(self):
        directory = self.broker.dir
        make_tls_files(directory)
        cases = [("empty.pem", "it is empty"), ("folder.pem", "it is a folder, not a file"),
                 ("server.key", "it holds a private key, not a certificate"),
                 ("missing.pem", "No such file or directory")]
        for name, problem in cases:
            with self.subTest(name=name):
                path = os.path.join(directory, name)
                program = self.start_program("--mqtt", "--broker", "mqtts://localhost:%d" % self.broker.port,
                                             "--broker-ca", path)
                self.assertEqual(program.finish(timeout=20), 2, program.stderr)
                self.assertEqual(program.stderr, 'mqtt connect to ssl://localhost:%d: CA file "%s": %s\n' % (
                    self.broker.port, path, problem))

    def test_discovery_option_values(self):
        """=false publishes no configs, =true and =ha/ under the usual prefix and "ha"; without
        --mqtt the option says it does nothing (but not when it is off anyway)."""
        for value, prefix in (("false", None), ("true", "homeassistant"), ("ha/", "ha")):
            with self.subTest(value=value):
                live = Subscriber(self.broker.port, "#")
                self.addCleanup(live.close)
                program = self.start_program("--simulate=1", "--mqtt", "--mqtt-discovery=" + value, "--broker",
                                             ":%d" % self.broker.port)
                # The module's "online" comes after its configs (what the broker kept from the run
                # before comes at once, retained).
                msgs = live.collect_until(lambda m: any(t.endswith("/990001/status") and p == b"online" and not r
                                                        for _, t, p, _, r in m))
                self.assertEqual(program.interrupt(timeout=10), 0, program.stderr)
                configs = sorted({t for _, t, _, _, _ in msgs if t.endswith("/config")})
                if prefix is None:
                    self.assertEqual(configs, [])
                else:
                    self.assertTrue(configs, [t for _, t, _, _, _ in msgs])
                    for t in configs:
                        self.assertRegex(t, "^%s/sensor/tervano_990001/[A-Za-z0-9_-]+/config$" % prefix)
                # Clear what this run kept for the next.
                for t in configs:
                    publish_once(self.broker.port, t, b"", True)

        for args, warning in ((["--mqtt-discovery"], "--mqtt-discovery has no effect without --mqtt"),
                              (["--broker-ca", "/nonexistent.pem"], "--broker-ca has no effect without --mqtt"),
                              (["--mqtt-discovery=false"], None)):
            with self.subTest(args=args):
                program = self.start_program("--simulate=1", *args)
                program.wait_for("990001", timeout=15)
                self.assertEqual(program.interrupt(timeout=10), 0, program.stderr)
                # Only the option's own warning (a computer without a desktop adds one about the tray).
                warnings = [line for line in program.stdout.splitlines()
                            if "level=warning" in line and "has no effect" in line]
                self.assertEqual(warnings, [line for line in warnings if warning and warning in line])
                self.assertEqual(len(warnings), 1 if warning else 0, program.stdout)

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

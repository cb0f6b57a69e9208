"""Alarms end to end: the real program with simulated modules whose values cycle around a rule's
limit, told through the log, the --on-alarm command and the page's websocket; a module pulled out
while its alarm is active; rules that do not parse.

One run of the program serves a table of rules. A module's names hold quotes, $(...), backticks and
a newline: each of them would run a command if a shell ever saw it, and none may; the command gets
the exact texts in its variables and nothing of them on its command line.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)
import websocket  # noqa: E402  python3-websocket

BINARY = os.environ["TERVANO_BIN"]
# Stands in for the user's command: writes its arguments and TERVANO_* variables down, in hex.
RECORD_ALARM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "alarms", "record_alarm.py")

# The temperatures alternate every 4 s between 29 and 31 (square, low half first), so every rule
# on them fires at 4 s, 12 s, 20 s ... and clears at 8 s, 16 s ... after the program's start. The
# module 4711 is pulled out at 14 s, with its alarm active since 12 s, and is back at 18 s reading
# 29: the alarm stays active while it is away and clears once it reads again.
SCENARIO = """\
device serial=4711 name="Thermo" conversion=250ms pause=500ms
  channel name="Temperature" unit="°C" fmt=%0.2f value=square(29, 31, 8)
device serial=666 name="{module}" conversion=250ms pause=500ms
  channel name="{channel}" unit="V" fmt=%0.3f value=square(29, 31, 8)
at 14s unplug 4711
at 18s plug 4711
"""


def scenario_text(text):
    """`text` as a quoted scenario value (its escapes: \\" \\\\ \\n)."""
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def quoted(text):
    """`text` as the log names a device text or a rule: in double quotes, with \\" \\\\ \\n escapes."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


@dataclass
class Case:
    rule: str
    serial: int
    channel: int
    name: str       # the channel's name, exactly
    module: str     # the module's name as the program shows it
    high: str       # the value text that fires (in the channel's format)
    low: str        # the value text that clears
    clear: float    # the rule's clear level
    told: str       # regex over the states the log and the command tell, in order
    page: str       # regex over the states the page's messages show, in order (off, on, gone)


def unescape_logfmt(value):
    return re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), value)


LOG_LINE = re.compile(r'level=(\w+) msg="((?:[^"\\]|\\.)*)"')


class Alarms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tervano-alarms-")
        cls.calls = os.path.join(cls.dir, "calls")
        os.mkdir(cls.calls)
        # What a shell would run: each leaves a file named after the text that ran it.
        mark = lambda name: os.path.join(cls.dir, name)  # noqa: E731
        cls.markers = [mark(n) for n in ("m1", "m2", "m3", "c1", "c2", "c3")]
        module = f'Evil "m" $(touch {mark("m1")}) `touch {mark("m2")}`\nsecond line; touch {mark("m3")}'
        channel = f"T \"q\" 'x' $(touch {mark('c1')}) `touch {mark('c2')}`\n; touch {mark('c3')}"
        by_name = f'666/"{scenario_text(channel)}">30,hysteresis=0.5'
        cls.cases = [
            Case("Temperature>30,hysteresis=0.5,repeat=1s", 4711, 1, "Temperature", "SIM Thermo", "31.00", "29.00", 29.5,
                 told=r"^fired (repeat )+cleared fired (repeat )*gone back cleared", page=r"^(off )?on off on gone (on )?off"),
            Case("666/1>30", 666, 1, channel, "SIM " + module, "31.000", "29.000", 30,
                 told=r"^fired cleared fired cleared", page=r"^(off )?on off on off"),
            Case(by_name, 666, 1, channel, "SIM " + module, "31.000", "29.000", 29.5,
                 told=r"^fired cleared fired cleared", page=r"^(off )?on off on off"),
        ]
        cls.scenario = harness.scenario(SCENARIO.format(module=scenario_text(module), channel=scenario_text(channel)))
        args = ["--no-browser", "-vv", f"--simulate={cls.scenario}"]
        for c in cls.cases:
            args += ["--alarm", c.rule]
        args += ["--on-alarm", f"/usr/bin/python3 {RECORD_ALARM} {cls.calls}"]
        # No desktop of the machine's own gets notifications from the test; the command sees no
        # TERVANO_ variable but its own six, not even the MQTT password the program was given.
        env = {k: None for k in os.environ if k.startswith("TERVANO_")}
        env.update(DBUS_SESSION_BUS_ADDRESS=None, TERVANO_MQTT_PASSWORD="not for the command")
        cls.program = harness.Program(BINARY, *args, env=env)
        cls.addr = cls.program.address()
        cls.messages = []  # (time, message) of a browser connected from the start
        cls.socket = cls.connect()
        cls.reader = threading.Thread(target=cls.read, daemon=True)
        cls.reader.start()
        try:
            cls.observe()
        finally:
            cls.status = cls.program.interrupt(timeout=10)
            cls.socket.close()

    @classmethod
    def connect(cls):
        return websocket.create_connection(f"ws://{cls.addr}/ws", timeout=10, origin=f"http://{cls.addr}")

    @classmethod
    def read(cls):
        while True:
            try:
                text = cls.socket.recv()
            except Exception:
                return
            cls.messages.append((time.monotonic(), json.loads(text)))

    @classmethod
    def told(cls, case):
        """The states the log told for the case's rule so far, in order (fired, repeat, cleared,
        gone, back), with the lines' text."""
        out = []
        for line in cls.program.stdout.splitlines():
            m = LOG_LINE.search(line)
            if not m:
                continue
            level, msg = m.group(1), unescape_logfmt(m.group(2))
            if not msg.endswith(f"(rule {quoted(case.rule)})") or f"module {case.serial} " not in msg:
                continue
            for prefix, state in (("alarm: ", "fired"), ("alarm still active: ", "repeat"), ("alarm cleared: ", "cleared"),
                                  ("alarm stays active, module gone: ", "gone"), ("alarm still active, module back: ", "back")):
                if msg.startswith(prefix):
                    out.append((state, level, msg))
        return out

    @classmethod
    def observe(cls):
        first = cls.cases[0]
        # While the first alarm is active, a browser that connects gets it with its greeting.
        harness.wait_until("the first alarm", lambda: cls.told(first), timeout=30)
        greeted = cls.connect()
        cls.greeting = []
        try:
            while not cls.greeting or cls.greeting[-1]["type"] != "alarms":
                cls.greeting.append(json.loads(greeted.recv()))
        finally:
            greeted.close()
        # Until the module came back and its alarm cleared.
        harness.wait_until("the alarm cleared after the module's return",
                           lambda: " ".join(s for s, _, _ in cls.told(first)).endswith("back cleared"), timeout=40)
        # Every command told so far has written its file: (the calls of each rule are at least a
        # reading apart, so the files' times order them).
        cls.log = {c.rule: [t for t in cls.told(c) if t[0] not in ("gone", "back")] for c in cls.cases}
        harness.wait_until("a command for every alarm logged",
                           lambda: all(len(cls.commands(c)) >= len(cls.log[c.rule]) for c in cls.cases))

    @classmethod
    def commands(cls, case):
        """The command's runs for the case's rule, oldest first: (argv, {variable: bytes})."""
        runs = []
        for name in os.listdir(cls.calls):
            if not name.endswith(".call"):
                continue
            path = os.path.join(cls.calls, name)
            argv, env = [], {}
            with open(path) as f:
                for line in f.read().splitlines():
                    kind, rest = line.split(" ", 1)
                    if kind == "argv":
                        argv.append(bytes.fromhex(rest))
                    else:
                        var, value = rest.split(" ")
                        env[var] = bytes.fromhex(value)
            if env.get("TERVANO_RULE") == case.rule.encode():
                runs.append((os.stat(path).st_mtime_ns, argv, env))
        return [(argv, env) for _, argv, env in sorted(runs, key=lambda r: r[0])]

    @classmethod
    def tearDownClass(cls):
        os.unlink(cls.scenario)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_each_rule_told_in_the_log_by_the_command_and_on_the_page(self):
        readings = {}  # (serial, channel) -> {time text: value} seen by the browser
        for _, msg in self.messages:
            if msg["type"] == "rt-data":
                for ch, samples in msg["data"]["values"].items():
                    for s in samples:
                        readings.setdefault((msg["data"]["serial"], int(ch)), {})[s["time"]] = s["value"]
        for c in self.cases:
            with self.subTest(rule=c.rule):
                told = self.told(c)
                self.assertRegex(" ".join(s for s, _, _ in told), c.told)
                where = f"module {c.serial} {quoted(c.module)} channel {c.channel} {quoted(c.name)}"
                rule = f"(rule {quoted(c.rule)})"
                for state, level, msg in told:
                    want = {
                        "fired": ("warning", f"alarm: {where} reads {c.high}, above the limit 30 {rule}"),
                        "repeat": ("warning", rf"alarm still active: {where} reads {c.high}, above the limit 30 since \S+ {rule}"),
                        "cleared": ("info", f"alarm cleared: {where} reads {c.low}, below the clear level {c.clear:g} {rule}"),
                        "gone": ("warning", rf"alarm stays active, module gone: {where} last read {c.high}, above the limit 30 since \S+ {rule}"),
                        "back": ("info", rf"alarm still active, module back: {where}, active since \S+ {rule}"),
                    }[state]
                    self.assertEqual(level, want[0], msg)
                    if state in ("fired", "cleared"):
                        self.assertEqual(msg, want[1])
                    else:
                        self.assertRegex(msg, "^" + re.escape(want[1]).replace(re.escape(r"\S+"), r"\S+") + "$")

                # The command: once per fire, repeat and clear, in the log's order, with the exact
                # texts in its variables and nothing but its own words as arguments.
                runs = self.commands(c)
                logged = self.log[c.rule]
                self.assertEqual([env["TERVANO_ALARM_STATE"].decode() for _, env in runs[:len(logged)]],
                                 [s for s, _, _ in logged])
                for (argv, env), (state, _, _) in zip(runs, logged):
                    self.assertEqual(argv, [self.calls.encode()])
                    self.assertEqual(env, {
                        "TERVANO_ALARM_STATE": state.encode(),
                        "TERVANO_SERIAL": str(c.serial).encode(),
                        "TERVANO_CHANNEL": c.name.encode(),
                        "TERVANO_VALUE": (c.low if state == "cleared" else c.high).encode(),
                        "TERVANO_LIMIT": b"30",
                        "TERVANO_RULE": c.rule.encode(),
                    })

                # The page: every change of the entry in a message of its own, in the same order.
                entries = [e for _, m in self.messages if m["type"] == "alarms" for e in m["data"]
                           if e["rule"] == c.rule and e["serial"] == c.serial and e["channel"] == c.channel]
                self.assertTrue(entries, "the page hears of the rule")
                states = []
                for e in entries:
                    self.assertEqual((e["op"], e["limit"], e["clear"]), (">", 30, c.clear))
                    self.assertEqual("since" in e, e["active"], e)
                    if e["active"]:
                        # The time of the reading that fired it, as the page got that reading.
                        self.assertGreater(readings.get((c.serial, c.channel), {}).get(e["since"], 0), 30, e)
                    state = "gone" if e["gone"] else "on" if e["active"] else "off"
                    if not states or states[-1] != state:
                        states.append(state)
                self.assertRegex(" ".join(states), c.page)

    def test_the_greeting_ends_with_the_alarms(self):
        types = [m["type"] for m in self.greeting]
        self.assertEqual(types[-1], "alarms")
        self.assertNotIn("rt-data", types, "the greeting comes whole, before any reading")
        self.assertIn("devices", types)
        first = self.cases[0]
        entry = [e for e in self.greeting[-1]["data"] if e["rule"] == first.rule and e["serial"] == first.serial]
        self.assertEqual(len(entry), 1, self.greeting[-1])
        self.assertTrue(entry[0]["active"] and "since" in entry[0] and not entry[0]["gone"], entry)
        # One entry per rule, module and channel known: the Temperature rule knows only 4711.
        keys = [(e["rule"], e["serial"], e["channel"]) for e in self.greeting[-1]["data"]]
        self.assertEqual(len(keys), len(set(keys)))
        self.assertEqual(sorted(k for k in keys if k[0] == first.rule), [(first.rule, 4711, 1)])

    def test_nothing_ran_that_should_not_and_the_program_ended_cleanly(self):
        self.assertEqual([m for m in self.markers if os.path.exists(m)], [])
        self.assertEqual(self.status, 0)
        self.assertEqual(self.program.sanitizer_reports(), [])


class BadRules(unittest.TestCase):
    # A rule that does not parse ends the program at start with status 2 and a message that names
    # the rule and what is wrong with it.
    CASES = [
        ("Temperature>", "limit"),
        (">30", "channel"),
        ("Temperature=30", "comparison"),
        ("Temperature>nan", "nan"),
        ("Temperature>30,hysteresis=-1", "hysteresis"),
        ("Temperature>30,for=5x", "duration"),
        ("Temperature>30,repeat=100ms", "repeat"),
        ("Temperature>30,repeat=1m,repeat=2m", "twice"),
        ("Temperature>30,colour=red", "colour"),
        ('4711/"Temp>30', "not closed"),
        ("256>3", "out of range"),
        ("4294967296/Temperature>3", "out of range"),
    ]

    def test_bad_rules_end_the_program_at_start(self):
        for rule, why in self.CASES:
            with self.subTest(rule=rule):
                # A good rule beside it: the bad one alone decides.
                r = subprocess.run([BINARY, "--no-browser", "--simulate=1", "--alarm", "Temperature>30", "--alarm", rule],
                                   capture_output=True, text=True, timeout=harness.DEADLINE)
                self.assertEqual(r.returncode, 2, r.stderr)
                first = r.stderr.splitlines()[0]
                self.assertTrue(first.startswith(f"invalid argument {json.dumps(rule)} for \"--alarm\" flag: "), first)
                self.assertIn(why, first.split(" flag: ", 1)[1])
                # No reading before the rules are checked (the refusal itself may be repeated there).
                self.assertEqual([line for line in r.stdout.splitlines() if line != first], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The real program started as launchers, service managers and pipelines start it: standard output
closed, a pipe that nobody reads, a reader that leaves after three lines, and the shutdown signals
while it runs, with a real mosquitto broker."""
import array
import fcntl
import os
import re
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import websocket  # python3-websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)
from harness import Subscriber  # noqa: E402

BINARY = os.environ.get("TERVANO_BIN", "build/tervano")
DEADLINE = 20  # only guards against a hang; the machine is shared
F_SETPIPE_SZ = 1031
# The first demo device of --simulate and one of its channels.
SERIAL = 990001
VALUE_TOPIC = re.compile(r"^/kvo/(\d+)/[^/]+$")


def broker_clients(broker):
    """{client id: how its connection ended ("disconnected", "closed" or None while open)} from the
    broker's log, leaving out this test's own subscribers."""
    log = broker.log()
    ends = {}
    for cid in re.findall(r"New client connected from \S+ as (\S+) ", log):
        if not cid.startswith("tervano-e2e"):
            ends[cid] = None
    for cid, how in re.findall(r"Client (\S+) (disconnected|closed its connection)\.", log):
        if cid in ends:
            ends[cid] = "disconnected" if how == "disconnected" else "closed"
    return ends


def ended_clients(broker, known=()):
    """How the program's connections (those not in `known`) ended, once the broker has logged the
    end of each: the DISCONNECT may reach the broker's log a moment after the program ended."""
    end = time.monotonic() + DEADLINE
    while True:
        ends = {c: how for c, how in broker_clients(broker).items() if c not in known}
        if (ends and None not in ends.values()) or time.monotonic() > end:
            return list(ends.values())
        time.sleep(0.05)


def value_serials(msgs):
    return {int(m.group(1)) for _, topic, *_ in msgs if (m := VALUE_TOPIC.match(topic))}


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.broker = harness.Mosquitto()
        self.addCleanup(self.broker.close)
        self.broker.start()
        # No desktop: a stand-in opener that notes what it was asked to open, and no display.
        self.dir = tempfile.mkdtemp(prefix="tervano-e2e-life-")
        opener = os.path.join(self.dir, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "$(dirname "$0")/opened"\n')
        os.chmod(opener, 0o755)
        self.env = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "PATH": self.dir + ":" + os.environ["PATH"],
                    "TZ": "UTC"}

    def tearDown(self):
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def subscriber(self):
        sub = Subscriber(self.broker.port, "/kvo/#")
        self.addCleanup(sub.close)
        return sub

    def start(self, binary, *args, stdout=None):
        program = harness.Program(binary, *args, env=self.env, stdout=stdout)
        self.addCleanup(program.kill)
        return program

    def mqtt_args(self):
        return ["--mqtt", "--broker", "127.0.0.1:%d" % self.broker.port]

    def test_closed_standard_output_leaves_mqtt_its_connection(self):
        sub = self.subscriber()
        # As some launchers do: the program starts with descriptor 1 closed.
        program = self.start("/bin/sh", "-c", 'exec "$0" "$@" >&-', BINARY, "--no-browser", "--simulate=2",
                             *self.mqtt_args())
        msgs = sub.collect(5)
        self.assertIsNone(program.proc.poll(), "the program ended early")
        self.assertEqual(value_serials(msgs), {990001, 990002}, [t for _, t, *_ in msgs])
        self.assertEqual(program.interrupt(DEADLINE, signal.SIGTERM), 0)
        self.assertEqual(program.stderr, "")
        # One connection, never dropped for a protocol error, ended with DISCONNECT.
        self.assertEqual(ended_clients(self.broker), ["disconnected"], self.broker.log())

    def test_a_pipe_nobody_reads_stops_neither_exports_nor_ctrl_c(self):
        sub = self.subscriber()
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)  # full after a page of output
        program = self.start(BINARY, "--no-browser", "-vv", "--simulate=4", *self.mqtt_args(), stdout=write_end)
        os.close(write_end)

        # Standard output is not read, so the page's port is the program's listening socket.
        port = harness.wait_until("the page served", lambda: harness.listening_ports(program.pid))[0]
        ws = websocket.create_connection("ws://127.0.0.1:%d/ws" % port, timeout=5)
        self.addCleanup(ws.close)

        def waiting_in_pipe():
            n = array.array("i", [0])
            fcntl.ioctl(read_end, termios.FIONREAD, n)
            return n[0]
        # Full: at -vv the program logs several lines a second, and for a second and a half none of
        # them got into the pipe.
        seen = []
        end = time.monotonic() + DEADLINE
        while len(seen) < 6 or len(set(seen[-6:])) > 1 or seen[-1] == 0:
            self.assertLess(time.monotonic(), end, "the pipe never filled")
            seen.append(waiting_in_pipe())
            time.sleep(0.25)

        # With standard output stuck, the devices go on reaching the broker and the page.
        msgs = sub.collect(4)
        self.assertEqual(value_serials(msgs), {990001, 990002, 990003, 990004})
        rt_data = 0
        ws.settimeout(1)
        until = time.monotonic() + 3
        while time.monotonic() < until:
            try:
                rt_data += '"type":"rt-data"' in ws.recv()
            except websocket.WebSocketTimeoutException:
                pass
        self.assertGreater(rt_data, 0)
        self.assertEqual(waiting_in_pipe(), seen[-1], "somebody read the pipe")

        # Ctrl-C works although debug lines keep coming and none can be written.
        self.assertEqual(program.interrupt(DEADLINE), 0)
        self.assertEqual(ended_clients(self.broker), ["disconnected"], self.broker.log())

    def test_a_reader_that_leaves_ends_the_program(self):
        # Readings only, and debug lines from the first moment of start-up on.
        for args in (["--simulate=1"], ["-vv"]):
            with self.subTest(args=args):
                run = subprocess.run(["/bin/bash", "-c", '"$0" "$@" | head -3; echo "status ${PIPESTATUS[0]}"',
                                      BINARY, "--no-browser", *args],
                                     env=harness.environment(self.env), capture_output=True, text=True, timeout=DEADLINE)
                lines = run.stdout.splitlines()
                self.assertEqual(len(lines), 4, run.stdout)
                self.assertEqual(lines[-1], "status 0", run.stderr)
                self.assertEqual(run.stderr, "")

    def test_shutdown_signals_while_running_end_in_order(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                sub = self.subscriber()
                known = set(broker_clients(self.broker))
                with tempfile.TemporaryFile() as out:
                    program = self.start(BINARY, "-vv", "--simulate=1", *self.mqtt_args(), stdout=out)
                    end = time.monotonic() + DEADLINE
                    while SERIAL not in value_serials(sub.collect(0.5)):
                        self.assertLess(time.monotonic(), end, "no value published")
                    self.assertEqual(program.interrupt(DEADLINE, sig), 0)
                    self.assertEqual(program.stderr, "")
                    out.seek(0)
                    log = out.read().decode()
                self.assertIn('msg="listener stopped"', log)
                self.assertEqual(ended_clients(self.broker, known), ["disconnected"], self.broker.log())
        with open(os.path.join(self.dir, "opened")) as f:
            self.assertEqual(len(f.read().splitlines()), 3, "one page opened per run")


if __name__ == "__main__":
    unittest.main(verbosity=2)

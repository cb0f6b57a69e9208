"""The real program under a stand-in service manager: a datagram socket the test owns is named in
NOTIFY_SOCKET, and what the program sends there is held against what it does: READY=1 once its page
answers, WATCHDOG=1 at half of WATCHDOG_USEC while it is well, none while a polling loop is stuck,
STOPPING=1 at the end; the manager's variables never reach a process it starts.

    /usr/bin/python3 e2e_notify.py <tervano binary>
"""
import os
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

BINARY = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TERVANO_BIN")
WATCHDOG_SECONDS = 2.0
# The program's grace for a polling loop before it counts as stuck, and the time a stuck loop
# takes to show: its promised wake (up to a second) plus that grace.
LOOP_GRACE = 10.0


class Manager:
    """The manager's end: every datagram with the time it arrived."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self._lock = threading.Lock()
        self.got = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            with self._lock:
                self.got.append((time.monotonic(), data.decode()))

    def messages(self):
        with self._lock:
            return list(self.got)

    def wait_for(self, text, count=1, timeout=harness.DEADLINE):
        return harness.wait_until(f"{count} x {text!r}",
                                  lambda: [m for m in self.messages() if m[1].startswith(text)][count - 1:],
                                  timeout)

    def close(self):
        self._stop = True
        self._thread.join()
        self.sock.close()


class Notify(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tervano-notify-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.manager = Manager(self.dir)
        self.addCleanup(self.manager.close)
        # The browser opener is a stand-in that notes the environment it was started with.
        opener = os.path.join(self.dir, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nenv > "$(dirname "$0")/opener-env"\n')
        os.chmod(opener, 0o755)
        self.env = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "DBUS_SESSION_BUS_ADDRESS": None,
                    "PATH": self.dir + ":" + os.environ["PATH"],
                    "NOTIFY_SOCKET": self.manager.path, "WATCHDOG_USEC": str(int(WATCHDOG_SECONDS * 1e6))}

    def start(self, *args):
        program = harness.Program(BINARY, "-vv", *args, env=self.env)
        self.addCleanup(program.kill)
        return program

    def test_ready_beats_and_stopping_of_a_healthy_program(self):
        program = self.start("--simulate=2")
        [(ready_at, ready)] = self.manager.wait_for("READY=1")
        address = program.address()
        self.assertEqual(ready, f"READY=1\nSTATUS=serving http://{address}")
        # Ready means served: the page answers.
        with urllib.request.urlopen(f"http://{address}/", timeout=10) as page:
            self.assertEqual(page.status, 200)
        self.assertEqual([m for _, m in self.manager.messages()][0], ready, "nothing before READY")

        beats = self.manager.wait_for("WATCHDOG=1", count=8, timeout=30)
        times = [t for t, m in self.manager.messages() if m == "WATCHDOG=1"]
        gaps = [b - a for a, b in zip(times, times[1:])]
        # Half the interval apart: the manager never waits the whole interval for one.
        self.assertLess(max(gaps), WATCHDOG_SECONDS, gaps)
        self.assertTrue(0.25 * WATCHDOG_SECONDS <= statistics.median(gaps) <= 0.75 * WATCHDOG_SECONDS, gaps)
        self.assertGreaterEqual(len(beats), 1)

        # A child gets none of the manager's variables.
        opener_env = harness.wait_until("the opener", lambda: self._read("opener-env"))
        for variable in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"):
            self.assertNotIn(variable + "=", opener_env)

        self.assertEqual(program.interrupt(timeout=15, sig=signal.SIGTERM), 0)
        messages = [m for _, m in self.manager.messages()]
        self.assertEqual(messages[-1], "STOPPING=1", messages[-5:])
        self.assertEqual(messages.count("STOPPING=1"), 1)
        self.assertEqual(program.sanitizer_reports(), [])

    def test_no_beat_while_a_polling_loop_is_stuck(self):
        # Module 4711 is pulled out after 3 s and its close never returns: its transport keeps its
        # lock, and the loop's next request waits for ever. Module 17 goes on being read.
        scenario = harness.scenario(
            "device serial=4711 name=\"Stuck\" conversion=100ms pause=100ms\n"
            "  channel name=T unit=\"°C\" value=21\n"
            "device serial=17 name=\"Healthy\" conversion=100ms pause=100ms\n"
            "  channel name=T unit=\"°C\" value=22\n"
            "fault 4711 hang-on-close\n"
            "at 3s unplug 4711\n")
        self.addCleanup(os.unlink, scenario)
        program = self.start("--no-browser", f"--simulate={scenario}")
        self.manager.wait_for("READY=1")
        self.manager.wait_for("WATCHDOG=1", count=2)

        program.wait_for(r"not telling the service manager that all is well: device 4711 is [0-9.]+ s overdue",
                         timeout=3 + 2 + LOOP_GRACE + harness.DEADLINE)
        # A beat of a round before that one may still be on its way; after that, silence.
        time.sleep(0.5)
        beats = len([m for _, m in self.manager.messages() if m == "WATCHDOG=1"])
        healthy = len(program.lines(r"^SIM Healthy / 17 "))
        time.sleep(3 * WATCHDOG_SECONDS / 2)
        self.assertEqual(len([m for _, m in self.manager.messages() if m == "WATCHDOG=1"]), beats)
        # The rest of the program is alive: only the stuck loop silences the watchdog.
        self.assertGreater(len(program.lines(r"^SIM Healthy / 17 ")), healthy)
        self.assertEqual(program.sanitizer_reports(), [])

    def test_nothing_changes_outside_a_service_manager(self):
        self.env.update({"NOTIFY_SOCKET": None, "WATCHDOG_USEC": None})
        program = self.start("--no-browser", "--simulate=1")
        program.wait_for(r"^SIM .+ / \d+ \(\d+\): $", timeout=30)
        self.assertEqual(program.interrupt(timeout=15), 0)
        self.assertEqual(self.manager.messages(), [])
        self.assertEqual(program.lines("service manager"), [])

    def _read(self, name):
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()


if __name__ == "__main__":
    if not BINARY:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)

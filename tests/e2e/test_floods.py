"""The real program's web server under floods from this computer, each bounded to a few hundred
connections and 20 seconds, while a normal client keeps loading the page and receiving readings; the
log under a web page's refused handshakes while standard output's reader is slow; the page's port held
on both loopback addresses."""
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import floods  # noqa: E402  (tests/support, put on the path above)
import harness  # noqa: E402

BINARY = os.environ.get("TERVANO_BIN", "build/tervano")
FLOOD_SECONDS = 20
# The idle limit of the server's connections: nobody may be kept from the page longer than this.
IDLE_LIMIT = 10.0
COUNTS = {"slow-header": 300, "never-read": 256, "idle-keepalive": 256, "idle-websocket": 256}
READING_HEAD = re.compile(r"^(.+) / (\d+) \((\d+)\): $")


def start(*args, **kwargs):
    program = harness.Program(BINARY, "--no-browser", "--simulate=2", *args, **kwargs)
    return program, floods.listening_port(program.pid)


class Floods(unittest.TestCase):
    """One program for all floods, one after the other: each must leave it as usable as before."""

    @classmethod
    def setUpClass(cls):
        cls.program, cls.port = start()

    @classmethod
    def tearDownClass(cls):
        status = cls.program.interrupt()
        assert status == 0, cls.program.stderr
        assert not cls.program.sanitizer_reports(), cls.program.sanitizer_reports()

    def flood(self, kind):
        # The flood first, holding whatever it can; then the user opens the page.
        flood = floods.Flood(kind, self.port, FLOOD_SECONDS, COUNTS[kind])
        time.sleep(floods.FLOOD_HEAD_START)
        began = time.monotonic()
        client = floods.NormalClient(self.port).start()
        try:
            counts = flood.counts(timeout=FLOOD_SECONDS + 60)
            ended = time.monotonic()
            # And afterwards, as before.
            after = len(client.readings)
            harness.wait_until("readings after the flood", lambda: len(client.readings) > after + 2)
        finally:
            client.stop()
        # The flood did take places: at least as many connections as the old table held.
        self.assertGreaterEqual(counts["opened"], COUNTS[kind], counts)
        page, readings = client.page_lockout(began, ended), client.readings_lockout(began, ended)
        self.assertLess(page, IDLE_LIMIT, f"page locked out for {page:.1f} s")
        self.assertLess(readings, IDLE_LIMIT, f"no readings for {readings:.1f} s")
        self.assertFalse(self.program.sanitizer_reports())

    def test_slow_headers(self):
        self.flood("slow-header")

    def test_requests_never_read(self):
        self.flood("never-read")

    def test_idle_keepalive_connections(self):
        self.flood("idle-keepalive")

    def test_idle_websockets(self):
        self.flood("idle-websocket")


class SlowReader:
    """Reads a pipe slowly (4 KB every 20 ms, about 200 KB/s) and keeps the lines."""

    def __init__(self, fd):
        self.fd = fd
        self.lines = []
        self._tail = b""
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            data = os.read(self.fd, 4096)
            if not data:
                break
            self._tail += data
            *done, self._tail = self._tail.split(b"\n")
            self.lines.extend(line.decode("utf-8", "replace") for line in done)
            time.sleep(0.02)

    def join(self):
        self.thread.join(30)
        os.close(self.fd)


class RefusedHandshakes(unittest.TestCase):
    def test_a_web_page_cannot_flood_the_log_or_push_readings_out(self):
        r, w = os.pipe()
        program, port = start(stdout=w)
        os.close(w)
        reader = SlowReader(r)
        try:
            harness.wait_until("readings", lambda: any(READING_HEAD.match(line) for line in reader.lines))
            statuses = floods.refuse_handshakes(port, 2000)
            self.assertEqual(set(statuses), {403})
            refusal = f'msg="request Origin \\"http://rebound.example:{port}\\" is not authorized for Host ' \
                      f'\\"localhost:{port}\\""'

            def accounted():
                shown, counted = 0, 0
                for line in reader.lines:
                    if refusal in line:
                        shown += 1
                    elif m := re.search(r'msg="(\d+) more refused websocket handshakes not shown"', line):
                        counted += int(m.group(1))
                return shown, counted
            # Every refusal is a line or in a count; the last count goes out a second after the flood.
            harness.wait_until("every refusal accounted for", lambda: sum(accounted()) == 2000)
            shown, _ = accounted()
            log_lines = [line for line in reader.lines if "level=" in line]
            # One line and one count a second at most: a few seconds' worth of flood, not 2000 lines.
            self.assertLess(len(log_lines), 30, "\n".join(log_lines[:40]))
            self.assertGreaterEqual(shown, 1)
        finally:
            self.assertEqual(program.interrupt(), 0)
            reader.join()
        # Every reading of both modules printed, none lost to the log: counters without a gap.
        last = {}
        for line in reader.lines:
            if m := READING_HEAD.match(line):
                serial, counter = m.group(2), int(m.group(3))
                if serial in last:
                    self.assertEqual(counter, last[serial] + 1, f"reading lost before {line!r}")
                last[serial] = counter
        self.assertEqual(len(last), 2)
        self.assertNotIn("lines were not written", program.stderr)


def bind(family, address, port):
    """Tries to listen on (address, port); the errno when refused, 0 when it worked."""
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((address, port))
        s.listen()
        return 0
    except OSError as e:
        return e.errno
    finally:
        s.close()


def ipv6_loopback():
    return bind(socket.AF_INET6, "::1", 0) == 0


class BothLoopbackAddresses(unittest.TestCase):
    @unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback address here")
    def test_no_other_process_can_take_the_page_address_on_either(self):
        program, port = start()
        try:
            for family, address in ((socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1")):
                with self.subTest(address=address):
                    # Another process: not this interpreter, whose sockets could share state.
                    taken = subprocess.run(
                        [sys.executable, "-c", "import socket,sys; s=socket.socket(int(sys.argv[1])); "
                         "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1) if int(sys.argv[1]) == "
                         "socket.AF_INET6 else None; s.bind((sys.argv[2], int(sys.argv[3])))",
                         str(int(family)), address, str(port)], capture_output=True, text=True)
                    self.assertNotEqual(taken.returncode, 0)
                    self.assertIn("Address already in use", taken.stderr)
                    with socket.create_connection((address, port), timeout=5) as s:
                        s.sendall(f"GET / HTTP/1.1\r\nHost: localhost:{port}\r\nConnection: close\r\n\r\n".encode())
                        self.assertTrue(s.recv(12).startswith(b"HTTP/1.1 200"))
        finally:
            self.assertEqual(program.interrupt(), 0)

    def test_a_port_taken_on_either_address_is_skipped(self):
        for family, address in ((socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1")):
            if family == socket.AF_INET6 and not ipv6_loopback():
                continue
            with self.subTest(address=address):
                # The port the program takes now; then the same port taken on one address only. Other
                # programs on this machine may take the port in between: then try again.
                for _ in range(5):
                    program, port = start()
                    self.assertEqual(program.interrupt(), 0)
                    occupier = socket.socket(family, socket.SOCK_STREAM)
                    occupier.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    if family == socket.AF_INET6:
                        occupier.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    try:
                        occupier.bind((address, port))
                    except OSError:
                        occupier.close()
                        continue
                    try:
                        occupier.listen()
                        again, second = start()
                        self.assertEqual(again.interrupt(), 0)
                        self.assertNotEqual(second, port)
                    finally:
                        occupier.close()
                    break
                else:
                    self.fail("the program's port was taken by others every time")

    @unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/usr/bin/unshare"), "needs root for a network namespace")
    def test_where_ipv6_is_off_127_0_0_1_alone(self):
        # A network namespace of its own, with IPv6 switched off on its loopback interface.
        script = ("ip link set lo up && sysctl -qw net.ipv6.conf.lo.disable_ipv6=1 && exec \"$0\" --no-browser "
                  "--simulate=1")
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no network namespaces here")
        program = harness.Program("unshare", "-n", "sh", "-c", script, BINARY)
        try:
            # The program would have ended had it found no port; it serves on IPv4 only.
            port = floods.listening_port(program.pid)
            self.assertEqual(floods.listening_ports(program.pid, "tcp6"), [])
            harness.wait_until("a reading", lambda: program.lines(r"^SIM .* \(\d+\): $"))
            self.assertIsNone(program.proc.poll())
            self.assertGreaterEqual(port, 8787)
        finally:
            self.assertEqual(program.interrupt(), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

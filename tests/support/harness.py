"""What every script that drives the real program from outside shares: the program started with its
options and environment, its output collected line by line as it comes; a mosquitto broker on a free
loopback port and a plain MQTT client to watch it; the TLS data-collection server; busy cores; free
ports, scenario files and the sanitizers' reports.

A script in tests/<area>/ imports it after putting this folder on the module path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    import harness
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

MOSQUITTO = "/usr/sbin/mosquitto"
# What a sanitizer writes when it finds something; the builds end the process at the first report.
SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:")
# Generous: the tests share the machine with parallel builds; a passing test never waits this long.
DEADLINE = 15.0


def free_port():
    """A loopback port nothing listens on right now (bound to 0 and released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout=DEADLINE):
    """Polls `check` until it returns something true, and returns that; fails after `timeout`."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def environment(changes=None):
    """This process's environment with `changes`: a value adds or replaces, None removes."""
    e = dict(os.environ)
    for key, value in (changes or {}).items():
        if value is None:
            e.pop(key, None)
        else:
            e[key] = value
    return e


def scenario(text):
    """A simulator scenario in a temporary file; its path, for --simulate=PATH."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt", prefix="tervano-scenario-", delete=False) as f:
        f.write(text)
    return f.name


def page_address(log_text):
    """The page's address ("localhost:N") in one run's debug log (-vv), or None before it serves.

    The server logs every port it tries; the hot-plug listener starts only once the server listens,
    so the last port tried before "start listener" is the one it serves on."""
    at = log_text.rfind('msg="start listener"')
    if at < 0:
        return None
    tries = re.findall(r'msg="try (localhost:\d+)"', log_text[:at])
    return tries[-1] if tries else None


def listening_ports(pid):
    """The TCP ports on which process `pid` listens (IPv4 and IPv6), from its own descriptors: for a
    run without the debug log that names the page's port."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return sorted(ports)


class CpuHog:
    """Busy processes beside the program for the length of a `with` block: `count` of them, one per
    core by default. A busy host changes which thread runs first; the program must not depend on it.
    Processes rather than threads, so that the hog shares nothing with this script."""

    def __init__(self, count=None):
        self.count = count or os.cpu_count() or 2
        self.procs = []

    def __enter__(self):
        self.procs = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(self.count)]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


class Lines:
    """Reads a process's output on a thread of its own and hands each line (without its line end),
    with the time it arrived, to `on_line(time, line)`."""

    def __init__(self, stream, on_line):
        self.thread = threading.Thread(target=self._pump, args=(stream, on_line), daemon=True)
        self.thread.start()

    @staticmethod
    def _pump(stream, on_line):
        with stream:
            for raw in iter(stream.readline, b""):
                on_line(time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n"))

    def join(self, timeout=DEADLINE):
        self.thread.join(timeout)


class Program:
    """A program under test in a session of its own (so that a terminal's Ctrl-C does not reach it),
    its standard output and error kept line by line. `env` adds to (or, with None values, removes
    from) this process's environment; `on_stdout` and `on_stderr` see every line as it arrives.
    With keep=False the lines go only to those callbacks: a long run that sorts its lines itself
    spends no time and memory on a second copy. `stdout` given (a descriptor, a file or DEVNULL):
    standard output goes there instead and is not read here, for a test of what the program does
    with an output nobody reads."""

    def __init__(self, binary, *args, env=None, on_stdout=None, on_stderr=None, keep=True, stdout=None):
        e = environment(env)
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if stdout is None else stdout,
                                     stderr=subprocess.PIPE, env=e, start_new_session=True)
        self._lock = threading.Lock()
        self.out = []   # (time, line) of standard output
        self.err = []   # (time, line) of standard error
        self._readers = [Lines(self.proc.stderr, self._keeper(self.err, on_stderr, keep))]
        if stdout is None:
            self._readers.append(Lines(self.proc.stdout, self._keeper(self.out, on_stdout, keep)))

    def _keeper(self, lines, also, keep):
        if not keep:
            return also or (lambda t, line: None)

        def keep_line(t, line):
            with self._lock:
                lines.append((t, line))
            if also:
                also(t, line)
        return keep_line

    @property
    def pid(self):
        return self.proc.pid

    @property
    def stdout(self):
        with self._lock:
            return "".join(line + "\n" for _, line in self.out)

    @property
    def stderr(self):
        with self._lock:
            return "".join(line + "\n" for _, line in self.err)

    def lines(self, pattern):
        """The lines of standard output in which the regex `pattern` matches."""
        rx = re.compile(pattern)
        with self._lock:
            return [line for _, line in self.out if rx.search(line)]

    def wait_for(self, pattern, timeout=10.0, count=1):
        """Waits until the regex `pattern` (multi-line) matched `count` times on standard output."""
        rx = re.compile(pattern, re.M)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if len(rx.findall(self.stdout)) >= count:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"{pattern!r} x{count} not seen within {timeout}s; exit={self.proc.poll()}\n"
                             f"--- stdout (tail)\n{self.stdout[-3000:]}\n--- stderr\n{self.stderr[-3000:]}")

    def address(self, timeout=DEADLINE):
        """The page's address ("localhost:N") once this program serves; needs -vv. Read from this
        program's own output only: a port scan or a log shared with other runs could name the
        page of another program on this machine."""
        self.wait_for(r'msg="start listener"', timeout)
        addr = page_address(self.stdout)
        if addr is None:
            raise AssertionError(f"no port tried before the listener started:\n{self.stdout[-3000:]}")
        return addr

    def sanitizer_reports(self):
        with self._lock:
            return [line for _, line in self.out + self.err if SANITIZER.search(line)]

    def interrupt(self, timeout=5.0, sig=signal.SIGINT):
        """Ctrl-C (or another shutdown signal); returns the exit status once the output is read to
        its end."""
        self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"no exit within {timeout}s of {signal.Signals(sig).name}")
        self._join()
        return status

    def finish(self, timeout=DEADLINE):
        """Waits for the program to end by itself; returns its exit status (killed after `timeout`)."""
        try:
            return self.proc.wait(timeout)
        finally:
            self.kill()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._join()

    def _join(self):
        # A child that inherited the pipes (a browser opener, say) may keep them open a while.
        for r in self._readers:
            r.join(5)


class Mosquitto:
    """mosquitto on a free port of 127.0.0.1 with a configuration in a temporary directory;
    restartable on the same port. `config` is the configuration with {dir} for the directory and
    {port}, {port2} for two free ports; by default one anonymous listener on {port}. Its log is
    kept in memory for log(), and for a start with `on_line` also handed line by line to that
    callback (every kind of line with `all_log_types`).

    A start counts only when this broker says it runs (its own "running" line, which follows the
    opening of every listener) and still lives: a port found free may be taken by another program
    on this machine before the broker binds it, and a connection to that port would then reach
    the other program."""

    def __init__(self, config=None, all_log_types=False):
        self.dir = tempfile.mkdtemp(prefix="tervano-mosquitto-")
        os.chmod(self.dir, 0o755)  # mosquitto started as root reads its files as its own user
        self.port = free_port()
        self.port2 = free_port()
        if config is None:
            config = "listener {port} 127.0.0.1\nallow_anonymous true\n"
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(config.format(dir=self.dir, port=self.port, port2=self.port2))
            if all_log_types:
                f.write("log_dest stdout\nlog_type all\n")
        self._lock = threading.Lock()
        self._log = []
        self.proc = None

    def start(self, on_line=None):
        running = threading.Event()

        def line(t, text):
            with self._lock:
                self._log.append(text + "\n")
            if re.search(r"mosquitto version \S+ running$", text):
                running.set()
            if on_line:
                on_line(t, text)

        # Line-buffered, so that each line arrives when the broker writes it.
        self.proc = subprocess.Popen(["stdbuf", "-oL", MOSQUITTO, "-c", self.conf], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self._reader = Lines(self.proc.stdout, line)
        end = time.monotonic() + 10
        while not running.wait(0.02):
            if self.proc.poll() is not None or time.monotonic() > end:
                self.stop()
                self._reader.join(5)
                raise RuntimeError(f"mosquitto did not start on port {self.port}: {self.log()}")

    def log(self):
        with self._lock:
            return "".join(self._log)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Subscriber:
    """A plain-socket MQTT 3.1.1 subscriber that records (arrival, topic, payload, qos, retain);
    without a filter, a client that only publishes."""

    _ids = 0

    def __init__(self, port, topic_filter=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        Subscriber._ids += 1
        client_id = ("tervano-e2e-%d-%d" % (os.getpid(), Subscriber._ids)).encode()
        body = self._str(b"MQTT") + bytes([4, 0x02]) + struct.pack(">H", 0) + self._str(client_id)
        self._send(0x10, body)
        head, body = self._read(5)
        if head >> 4 != 2 or body[1] != 0:
            raise RuntimeError("subscriber not accepted")
        if topic_filter is None:
            return
        self._send(0x82, struct.pack(">H", 1) + self._str(topic_filter.encode()) + b"\x00")
        head, body = self._read(5)
        if head >> 4 != 9 or body[2] != 0:
            raise RuntimeError("subscription refused")

    def publish(self, topic, payload, retain=False):
        self._send(0x30 | (1 if retain else 0), self._str(topic.encode()) + payload)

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

    @staticmethod
    def _message(head, body):
        qos, retain = (head >> 1) & 3, head & 1
        tlen = struct.unpack(">H", body[:2])[0]
        start = 2 + tlen + (2 if qos else 0)
        return (time.time(), body[2:2 + tlen].decode(), body[start:], qos, retain)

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
            if head >> 4 == 3:
                got.append(self._message(head, body))

    def collect_quiet(self, quiet):
        """Every PUBLISH until `quiet` seconds pass without one."""
        got = []
        while True:
            try:
                head, body = self._read(quiet)
            except socket.timeout:
                return got
            if head >> 4 == 3:
                got.append(self._message(head, body))

    def collect_until(self, done, limit=30):
        """PUBLISHes until `done(all so far)` holds or `limit` seconds pass."""
        got = []
        end = time.monotonic() + limit
        while not done(got) and time.monotonic() < end:
            got.extend(self.collect(0.2))
        return got

    def close(self):
        try:
            self._send(0xE0, b"")
        finally:
            self.sock.close()


class SiteplexServer:
    """The TLS data-collection server of the tests (tests/soak/soak_server.cpp) with the test
    authority's server certificate, on a free port; restartable on it. Every line it prints goes
    to `on_line`. A start counts once this server says it listens on that port (not when something
    there accepts a connection: that could be another program that took the port meanwhile)."""

    def __init__(self, binary, pki, on_line):
        self.binary = binary
        self.pki = pki
        self.on_line = on_line
        self.port = free_port()
        self.proc = None

    def start(self):
        listening = threading.Event()

        def line(t, text):
            if text == f"listening {self.port}":
                listening.set()
            self.on_line(t, text)

        self.proc = subprocess.Popen([self.binary, f"{self.pki}/server-kvositeplex.pem",
                                      f"{self.pki}/server-kvositeplex.key", str(self.port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        Lines(self.proc.stdout, line)
        end = time.monotonic() + 10
        while not listening.wait(0.02):
            if self.proc.poll() is not None or time.monotonic() > end:
                self.stop()
                raise RuntimeError(f"the data-collection server did not listen on port {self.port}")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

#!/usr/bin/python3
"""Churn and soak run of the real program under load from every side at once.

Twenty simulated devices are plugged and pulled every few seconds; browsers (websocket clients
that first load the page) come and go; one client stops reading; one sends data; malformed HTTP
requests and handshakes arrive all the time; the MQTT broker and the data-collection server are
restarted in the middle. Afterwards every device is pulled and the program must come back to the
threads and descriptors it had before the first device; then all devices come back and Ctrl-C must
end the program within a second with status 0.

The devices come from the stand-in hidapi library (tests/support/fake_hidapi), so they reach the
program through its own hidapi backend, and the stand-in notes every reading it hands over.

Checked at the end: no crash and no sanitizer report; threads and descriptors at their baseline;
resident memory of the last quarter of the churn at most 10% above the first quarter's; every
reading a device handed to the program was printed; and while a peer was up, every reading that
reached standard output also reached that peer. Each device's first channel counts the seconds
since the device was made, to the millisecond, so every reading carries a value of its own, which
also names the device, and can be found again at every peer.

    soak.py --binary build/tervano_testca --server build/tests/soak/soak_siteplex_server \\
            --pki build/tests/siteplex/pki --seconds 600 --report soak.txt
"""
import argparse
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import websocket  # python3-websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)

MOSQUITTO_SUB = "/usr/bin/mosquitto_sub"
FIRST_SERIAL = 5001
FIRST_PLUG_S = 12.0     # scenario time of the first plug: the baseline is taken before it
MARGIN_S = 1.5          # readings this close to a peer's start or stop are not counted for it
CLOCK_LINE = re.compile(r"^- Clock: (?P<value>\d+\.\d{3}) s$")
# Device n (from 0) counts from CLOCK_BASE * (n + 1): lines of different devices may interleave
# on standard output, so a value names its device by itself.
CLOCK_BASE = 10000


def now():
    return time.monotonic()


def float32_text(value):
    """The first channel's value as the device sent it (a float), written as the program does."""
    return "%.3f" % struct.unpack("f", struct.pack("f", value))[0]


def strict_json(text):
    def reject(name):
        raise ValueError("non-standard JSON constant " + name)
    return json.loads(text, parse_constant=reject)


class Program:
    """The program under test; collects its readings per serial and its log."""

    def __init__(self, args, argv, env):
        self.lock = threading.Lock()
        self.readings = {}      # serial -> [(time, value text)]
        self.log = []           # (time, line) of standard output that is not a reading
        self.errors = []        # standard error
        self.run = harness.Program(args.binary, *argv, env=env, on_stdout=self._stdout, on_stderr=self._stderr,
                                   keep=False)
        self.proc = self.run.proc

    def _stdout(self, t, line):
        with self.lock:
            clock = CLOCK_LINE.match(line)
            if clock:
                serial = FIRST_SERIAL + int(float(clock["value"]) // CLOCK_BASE) - 1
                self.readings.setdefault(serial, []).append((t, clock["value"]))
            elif 'msg="' in line:
                self.log.append((t, line))

    def _stderr(self, t, line):
        with self.lock:
            self.errors.append((t, line))

    def log_times(self, pattern):
        rx = re.compile(pattern)
        with self.lock:
            return [t for t, line in self.log + self.errors if rx.search(line)]

    def wait_log(self, pattern, timeout):
        end = now() + timeout
        while now() < end:
            if self.log_times(pattern):
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def address(self):
        with self.lock:
            return harness.page_address("\n".join(line for _, line in self.log))

    def fd_targets(self):
        out = []
        for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
            try:
                out.append(os.readlink(f"/proc/{self.proc.pid}/fd/{fd}"))
            except OSError:
                pass
        return sorted(re.sub(r"\[\d+\]", "[]", t) for t in out)

    def stat(self):
        pid = self.proc.pid
        status = open(f"/proc/{pid}/status").read()
        rss = int(re.search(r"VmRSS:\s+(\d+) kB", status)[1])
        threads = int(re.search(r"Threads:\s+(\d+)", status)[1])
        return {"rss_kb": rss, "threads": threads, "fds": len(os.listdir(f"/proc/{pid}/fd"))}


class Broker:
    """mosquitto with a subscriber to every topic of the program; restartable on its port."""

    def __init__(self):
        self.mosquitto = harness.Mosquitto(all_log_types=True)
        self.port = self.mosquitto.port
        self.lock = threading.Lock()
        self.values = {}        # serial -> set of first-channel value texts
        self.windows = []       # [start, stop] while both the program and the subscriber were on
        self.invalid = []
        self.sub = None

    def start(self):
        # One window per life of the broker, opened once both clients are on; lines this process
        # still writes after stop() closed its window must not open another.
        state = {"program": None, "sub": None, "opened": False}

        def log(t, line):
            if "New client connected" in line and " as soak-sub " not in line:
                state["program"] = t
            elif "Received SUBSCRIBE from soak-sub" in line:
                state["sub"] = t
            if state["program"] and state["sub"] and not state["opened"]:
                state["opened"] = True
                with self.lock:
                    self.windows.append([max(state["program"], state["sub"]), None])
        self.mosquitto.start(on_line=log)
        self.sub = subprocess.Popen(["stdbuf", "-oL", MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(self.port), "-i", "soak-sub",
                                     "-t", "/kvo/#", "-F", "%t %p"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        harness.Lines(self.sub.stdout, self._message)

    def window_open(self):
        with self.lock:
            return bool(self.windows) and self.windows[-1][1] is None

    def _message(self, t, line):
        topic, _, payload = line.partition(" ")
        parts = topic.split("/")
        try:
            body = strict_json(payload)
        except ValueError as e:
            with self.lock:
                self.invalid.append(f"{topic}: {e}: {payload[:200]}")
            return
        if len(parts) == 4 and parts[3] == "Clock" and isinstance(body.get("value"), (int, float)):
            with self.lock:
                self.values.setdefault(int(parts[2]), set()).add("%.3f" % body["value"])

    def stop(self):
        with self.lock:
            if self.windows and self.windows[-1][1] is None:
                self.windows[-1][1] = now()
        if self.sub and self.sub.poll() is None:
            self.sub.terminate()
            self.sub.wait(10)
        self.mosquitto.stop()

    def close(self):
        self.stop()
        self.mosquitto.close()


class SiteplexServer:
    """The data-collection server process; restartable on its port."""

    def __init__(self, args):
        self.server = harness.SiteplexServer(args.server, args.pki, self._line)
        self.port = self.server.port
        self.lock = threading.Lock()
        self.values = {}
        self.starts = []        # harness times at which a server life began
        self.stops = []

    def start(self):
        self.server.start()
        self.starts.append(now())

    def _line(self, t, line):
        parts = line.split()
        if len(parts) == 3 and parts[0] == "data":
            with self.lock:
                self.values.setdefault(int(parts[1]), set()).add(float32_text(float(parts[2])))

    def stop(self):
        self.stops.append(now())
        self.server.stop()

    def windows(self, ready, end):
        """From the program's first READY (times in `ready`) after each start to that life's stop."""
        out = []
        for i, start in enumerate(self.starts):
            stop = self.stops[i] if i < len(self.stops) else end
            first = [t for t in ready if start <= t <= stop]
            if first:
                out.append([first[0], stop])
        return out


class Actors:
    """The clients that come and go while the devices churn."""

    def __init__(self, address, stop_event, seed):
        self.address = address
        self.host, port = address.split(":")
        self.port = int(port)
        self.stop = stop_event
        self.lock = threading.Lock()
        self.sessions = []      # (start, end, {serial: set of values}) of every reading browser
        self.invalid = []
        self.failures = []
        self.counts = {"page loads": 0, "ws sessions": 0, "malformed": 0, "sent frames": 0,
                       "stalled sessions": 0}
        self.rng = random.Random(seed)
        self.threads = []

    def count(self, key, n=1):
        with self.lock:
            self.counts[key] += n

    def start(self, browsers, extras=True):
        for i in range(browsers):
            self._spawn(self.browser, i)
        if extras:
            self._spawn(self.stalled_reader)
            self._spawn(self.sender)
            self._spawn(self.malformed)

    def _spawn(self, fn, *a):
        t = threading.Thread(target=self._guard, args=(fn, *a), daemon=True)
        t.start()
        self.threads.append(t)

    def _guard(self, fn, *a):
        try:
            fn(*a)
        except Exception as e:  # a client that cannot go on is a finding, reported at the end
            with self.lock:
                self.failures.append(f"{fn.__name__}: {type(e).__name__}: {e}")

    def join(self):
        for t in self.threads:
            t.join(30)

    def get(self, path):
        c = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def browser(self, index):
        rng = random.Random(index * 7919 + 1)
        while not self.stop.is_set():
            status, page = self.get("/")
            if status != 200:
                raise RuntimeError(f"GET / answered {status}")
            for ref in re.findall(rb'(?:src|href)="(/static/[^"]+)"', page)[:2]:
                self.get(ref.decode())
            self.count("page loads")
            ws = websocket.create_connection(f"ws://{self.address}/ws", timeout=10, origin=f"http://{self.address}")
            seen = {}
            try:
                # The version first; a reading may overtake the device list.
                greeting = strict_json(ws.recv())
                if greeting.get("type") != "version":
                    raise RuntimeError(f"greeting {greeting}")
                start = now()
                stay = start + rng.uniform(3, 12)
                while now() < stay and not self.stop.is_set():
                    ws.settimeout(max(0.05, min(1.0, stay - now())))
                    try:
                        opcode, data = ws.recv_data()
                    except websocket.WebSocketTimeoutException:
                        continue
                    if opcode == websocket.ABNF.OPCODE_CLOSE:
                        # Say why the program closed a page's connection, when it says.
                        code = int.from_bytes(data[:2], "big") if len(data) >= 2 else None
                        raise RuntimeError(f"the program closed the page's websocket after {now() - start:.1f} s: "
                                           f"code {code}, {data[2:].decode('utf-8', 'replace')!r}")
                    text = data.decode("utf-8") if opcode == websocket.ABNF.OPCODE_TEXT else data
                    try:
                        m = strict_json(text)
                    except ValueError as e:
                        with self.lock:
                            self.invalid.append(f"ws: {e}: {text[:200]}")
                        continue
                    if m.get("type") == "rt-data":
                        first = m["data"]["values"].get("1")
                        if first and first[-1]["value"] is not None:  # null: the device read no number
                            seen.setdefault(m["data"]["serial"], set()).add(float32_text(first[-1]["value"]))
                end = now()
            finally:
                ws.close()
            with self.lock:
                self.sessions.append((start, end, seen))
            self.count("ws sessions")
            self.stop.wait(rng.uniform(0.2, 2.0))

    def stalled_reader(self):
        """Connects, reads the greeting, then never reads again; the program must not wait for it."""
        while not self.stop.is_set():
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect((self.host, self.port))
            s.sendall((f"GET /ws HTTP/1.1\r\nHost: {self.address}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                       f"Origin: http://{self.address}\r\n\r\n").encode())
            self.count("stalled sessions")
            self.stop.wait(40)
            s.close()

    def sender(self):
        """A client that sends text and binary frames of every size the page never sends."""
        rng = random.Random(2)
        while not self.stop.is_set():
            ws = websocket.create_connection(f"ws://{self.address}/ws", timeout=10, origin=f"http://{self.address}")
            try:
                for _ in range(200):
                    if self.stop.is_set():
                        break
                    size = rng.choice([0, 1, 125, 126, 65535, 65536, 200000])
                    if rng.random() < 0.5:
                        ws.send("x" * size)
                    else:
                        ws.send_binary(bytes(rng.getrandbits(8) for _ in range(min(size, 4096))))
                    self.count("sent frames")
                    self.stop.wait(0.05)
            except (websocket.WebSocketException, OSError):
                pass  # the program may close on a frame it does not want; come back
            finally:
                ws.close()

    MALFORMED = [
        b"\x00\xff\x16\x03\x01garbage\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: localhost\r\n" + b"X-Long: " + b"a" * 70000 + b"\r\n\r\n",
        b"GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
        b"GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: short\r\nSec-WebSocket-Version: 7\r\n\r\n",
        b"POST /devices HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000000\r\n\r\n" + b"z" * 70000,
        b"GET /../../etc/passwd HTTP/1.1\r\nHost: localhost\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nfffffffff\r\n",
        b"GET /ws HTTP/1.1\r\nHost: rebound.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
        b"GET / HTTP/1.1\r\nHo",  # and then silence
        b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" * 50,  # pipelined
    ]

    def malformed(self):
        rng = random.Random(3)
        held = []
        while not self.stop.is_set():
            request = rng.choice(self.MALFORMED)
            s = socket.socket()
            s.settimeout(5)
            try:
                s.connect((self.host, self.port))
                s.sendall(request)
                if request.endswith(b"Ho"):
                    held.append(s)  # half a request, held open for a while
                    if len(held) > 10:
                        held.pop(0).close()
                    s = None
                else:
                    s.shutdown(socket.SHUT_WR)
                    while s.recv(65536):
                        pass
            except OSError:
                pass  # refused, reset or timed out: all fine answers to garbage
            finally:
                if s:
                    s.close()
            self.count("malformed")
            self.stop.wait(0.1)
        for s in held:
            s.close()


def make_scenario(path, devices, churn_s, rng, latency_ms=None):
    """Devices unplugged at first; from FIRST_PLUG_S each is in for 3-12 s and out for 1-4 s until
    the churn ends; all are out for the baseline check; then all come back for the Ctrl-C. Each
    answers after `latency_ms`, or, when it is None, after 0 (at once), 1, 2 or 5 ms."""
    end = FIRST_PLUG_S + churn_s
    lines = []
    for i in range(devices):
        serial = FIRST_SERIAL + i
        latency = latency_ms if latency_ms is not None else rng.choice([0, 1, 2, 5])
        lines.append(f'device serial={serial} name="Soak {i + 1}" plugged=no latency={latency}ms')
        base = CLOCK_BASE * (i + 1)
        lines.append(f'  channel name="Clock" unit="s" fmt=%0.3f value=ramp({base}, {base + 1000000}, 1000000)')
        lines.append(f'  channel name="Wave" unit="V" fmt=%0.2f value=sine(0, 1, {rng.randint(5, 60)})')
    for i in range(devices):
        serial = FIRST_SERIAL + i
        t = FIRST_PLUG_S + rng.uniform(0, 2)
        while t < end - 1:
            lines.append(f"at {t * 1000:.0f}ms plug {serial}")
            t = min(t + rng.uniform(3, 12), end)
            lines.append(f"at {t * 1000:.0f}ms unplug {serial}")
            t += rng.uniform(1, 4)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return end


def replug_all(path, devices, at_s):
    with open(path, "a") as f:
        for i in range(devices):
            f.write(f"at {at_s * 1000:.0f}ms plug {FIRST_SERIAL + i}\n")


def handed_over(path):
    """The readings the stand-in handed to the program: [(time, serial, first value text)]."""
    out = []
    with open(path) as f:
        for line in f:
            t, serial, _, value = line.split()
            out.append((float(t), int(serial), float32_text(float(value))))
    return out


def delivery(readings, windows_by_peer):
    """Per peer: the readings printed on standard output inside each of its windows, and those of
    them the peer did not get. A reading inside two browsers' windows counts for each."""
    result = {}
    for peer, (windows, received) in windows_by_peer.items():
        expected = missing = 0
        examples = []
        for a, b, got in windows:
            for serial, items in readings.items():
                have = got(serial) if got else received.get(serial, set())
                for t, value in items:
                    if a + MARGIN_S <= t <= b - MARGIN_S:
                        expected += 1
                        if value not in have:
                            missing += 1
                            if len(examples) < 5:
                                examples.append(f"{serial}:{value} at {t - a:.1f} s of a {b - a:.1f} s window")
        result[peer] = (expected, missing, examples)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True, help="the program, built against the test authority")
    ap.add_argument("--server", required=True, help="soak_siteplex_server")
    ap.add_argument("--pki", required=True, help="the test certificates (tests/siteplex/pki in the build tree)")
    ap.add_argument("--seconds", type=float, default=60, help="length of the churn")
    ap.add_argument("--devices", type=int, default=20)
    ap.add_argument("--browsers", type=int, default=20)
    ap.add_argument("--report", help="also write the report to this file")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--latency", type=int, help="answer latency of every device in ms (default: 0, 1, 2 or 5 each)")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    workdir = tempfile.mkdtemp(prefix="tervano-soak-")
    scenario = os.path.join(workdir, "churn.txt")
    churn_end = make_scenario(scenario, args.devices, args.seconds, rng, args.latency)
    replug_at = churn_end + 15
    replug_all(scenario, args.devices, replug_at)

    broker = Broker()
    broker.start()
    server = SiteplexServer(args)
    server.start()

    env = dict(os.environ, TZ="UTC")
    # A small quarantine of freed memory: AddressSanitizer's default (256 MB) would fill up during
    # the churn and read as growth.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "detect_leaks=1") + ":quarantine_size_mb=8"
    tally = os.path.join(workdir, "handed-over.txt")
    env["TERVANO_FAKE_HIDAPI"] = scenario
    env["TERVANO_FAKE_HIDAPI_TALLY"] = tally
    argv = ["--no-browser", "-vv", "--mqtt", "--broker", f"tcp://127.0.0.1:{broker.port}",
            "--siteplex", f"127.0.0.1:{server.port}"]
    started = now()
    program = Program(args, argv, env)
    at = lambda scenario_s: started + scenario_s  # scenario time on the harness clock (approximately)

    report = []
    failures = []

    def note(text):
        report.append(text)
        print(text, flush=True)

    samples = []
    stop_sampling = threading.Event()

    def sampler():
        while not stop_sampling.is_set() and program.proc.poll() is None:
            try:
                samples.append((now(), program.stat()))
            except (OSError, TypeError):
                break
            stop_sampling.wait(0.5)

    threading.Thread(target=sampler, daemon=True).start()

    actors = None
    churn_start = churn_stop = interrupted_at = None
    try:
        if not program.wait_log(r'msg="start listener"', 30):
            raise RuntimeError("the program did not start listening")
        address = program.address()
        # Baseline: connected to both peers, no device yet, no client.
        ready = program.wait_log(r"new state: READY", 15)
        while now() < at(FIRST_PLUG_S - 2) and not broker.window_open():
            time.sleep(0.1)
        if not (ready and broker.window_open()):
            failures.append("the program was not connected to the broker and the server before the first device")
        time.sleep(max(0, at(FIRST_PLUG_S - 1) - now()))
        # The serving threads make their socket machinery on first use: a few requests first, so the
        # baseline is that of a program that has served, not of one that never did.
        for _ in range(4):
            c = http.client.HTTPConnection(*address.split(":"), timeout=5)
            c.request("GET", "/devices")
            c.getresponse().read()
            c.close()
        time.sleep(0.5)
        baseline = program.stat()
        baseline_fds = program.fd_targets()
        note(f"baseline before the first device: {baseline}")

        churn_start = at(FIRST_PLUG_S)
        stop_actors = threading.Event()
        actors = Actors(address, stop_actors, args.seed)
        actors.start(args.browsers)

        # Restarts: the broker at a third of the churn, the server at two thirds, each down 5 s.
        for peer, frac in ((broker, 1 / 3), (server, 2 / 3)):
            time.sleep(max(0, churn_start + args.seconds * frac - now()))
            peer.stop()
            note(f"{type(peer).__name__} stopped at {now() - churn_start:.1f} s of the churn")
            time.sleep(5)
            peer.start()
            note(f"{type(peer).__name__} started again at {now() - churn_start:.1f} s")

        time.sleep(max(0, at(churn_end) - now()))
        churn_stop = now()
        stop_actors.set()
        actors.join()

        # Every device is out and every client gone: threads and descriptors back to the baseline.
        settle_end = now() + 12
        after = program.stat()
        while now() < settle_end and (after["threads"] != baseline["threads"] or after["fds"] != baseline["fds"]):
            time.sleep(0.25)
            after = program.stat()
        note(f"after the churn, devices gone: {after}")
        for key in ("threads", "fds"):
            if after[key] != baseline[key]:
                failures.append(f"{key}: {after[key]} after the churn, {baseline[key]} before")
        if after["fds"] != baseline["fds"]:
            now_fds = program.fd_targets()
            extra = [t for t in now_fds if t not in baseline_fds or now_fds.count(t) > baseline_fds.count(t)]
            failures.append(f"descriptors open now and not before: {sorted(set(extra))}")

        # Full load again, then Ctrl-C.
        time.sleep(max(0, at(replug_at) - now()))
        final = Actors(address, threading.Event(), args.seed + 1)
        final.start(5, extras=False)
        end = now() + 20
        while now() < end:
            with program.lock:
                live = sum(1 for items in program.readings.values() if items and items[-1][0] > at(replug_at))
            if live == args.devices:
                break
            time.sleep(0.2)
        note(f"full load for Ctrl-C: {live} of {args.devices} devices reading, 5 browsers, MQTT and gRPC on")
        if program.proc.poll() is not None:
            raise RuntimeError(f"the program ended by itself with status {program.proc.returncode}")
        t0 = interrupted_at = now()
        program.proc.send_signal(signal.SIGINT)
        try:
            status = program.proc.wait(30)
        except subprocess.TimeoutExpired:
            program.proc.kill()
            status = program.proc.wait()
        took = now() - t0
        final.stop.set()
        note(f"Ctrl-C under full load: status {status} after {took:.2f} s")
        if status != 0:
            failures.append(f"exit status {status} after Ctrl-C")
        if took > 1.0:
            failures.append(f"Ctrl-C took {took:.2f} s")
    except Exception as e:
        failures.append(f"{type(e).__name__}: {e}")
        churn_stop = churn_stop or now()
        if program.proc.poll() is None:
            program.proc.kill()
    finally:
        stop_sampling.set()
        broker.close()
        server.server.stop()

    time.sleep(0.5)  # the output readers drain
    with program.lock:
        errors = [line for _, line in program.errors]
        readings = {s: list(v) for s, v in program.readings.items()}
    reports = [line for line in errors if harness.SANITIZER.search(line)]
    if reports:
        failures.append("sanitizer report:\n" + "\n".join(errors[-60:]))

    # Memory over the churn: the peak of its first quarter against the peak of its last.
    churn = [(t, s) for t, s in samples if churn_start is not None and churn_start <= t <= churn_stop]
    if len(churn) >= 8:
        q = len(churn) // 4
        first = max(s["rss_kb"] for _, s in churn[:q])
        last = max(s["rss_kb"] for _, s in churn[-q:])
        growth = (last - first) / first * 100
        note(f"resident memory over the churn: first quarter peak {first} kB, last quarter peak {last} kB "
             f"({growth:+.1f}%); threads {min(s['threads'] for _, s in churn)}..{max(s['threads'] for _, s in churn)}, "
             f"descriptors {min(s['fds'] for _, s in churn)}..{max(s['fds'] for _, s in churn)}")
        if growth >= 10:
            failures.append(f"resident memory grew {growth:.1f}% over the churn")

    total = sum(len(v) for v in readings.values())
    note(f"readings on standard output: {total} from {len(readings)} devices")

    # Every reading a device handed to the program must be on standard output; only one handed over
    # in the last moment before the Ctrl-C may be cut off by it.
    handed = handed_over(tally) if os.path.exists(tally) else []
    cutoff = interrupted_at - 1.0 if interrupted_at else float("inf")
    printed = {(serial, value) for serial, items in readings.items() for _, value in items}
    counted = [(t, serial, value) for t, serial, value in handed if t < cutoff]
    lost = [(t, serial, value) for t, serial, value in counted if (serial, value) not in printed]
    note(f"readings handed over by the devices: {len(counted)}, of them printed: {len(counted) - len(lost)}, "
         f"lost: {len(lost)}" + (f"; e.g. {', '.join(f'{s}:{v}' for _, s, v in lost[:5])}" if lost else ""))
    if lost:
        failures.append(f"{len(lost)} of {len(counted)} readings handed over by the devices were not printed")
    if not counted:
        failures.append("the devices handed over no reading")
    if actors:
        note("clients: " + ", ".join(f"{k} {v}" for k, v in actors.counts.items()))
        failures += [f"client: {f}" for f in actors.failures]
        invalid = actors.invalid + broker.invalid
        if invalid:
            failures.append(f"{len(invalid)} invalid JSON texts, first: {invalid[0]}")
        peers = {
            "MQTT": ([(a, b if b else churn_stop, None) for a, b in broker.windows], broker.values),
            "gRPC": ([(a, b, None) for a, b in server.windows(program.log_times(r"new state: READY"), churn_stop)],
                     server.values),
            "browsers": ([(a, b, (lambda seen: lambda serial: seen.get(serial, set()))(seen))
                          for a, b, seen in actors.sessions], {}),
        }
        for peer in ("MQTT", "gRPC"):
            spans = ", ".join(f"{a - churn_start:.1f}..{b - churn_start:.1f}" for a, b, _ in peers[peer][0])
            note(f"{peer} up (seconds of the churn, from the program's connection to the peer's stop): {spans}")
        for peer, (expected, missing, examples) in delivery(readings, peers).items():
            note(f"{peer}: {expected} readings printed while it was up, {expected - missing} reached it"
                 + (f"; missing e.g. {', '.join(examples)}" if missing else ""))
            if missing:
                failures.append(f"{peer}: {missing} of {expected} readings did not arrive")
            if expected == 0:
                failures.append(f"{peer}: no reading fell inside its windows")

    if failures:
        note("FAILED:\n- " + "\n- ".join(failures))
    else:
        note("soak: all checks passed")
    if args.report:
        with open(args.report, "w") as f:
            f.write("\n".join(report) + "\n")
    shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

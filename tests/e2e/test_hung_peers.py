"""Peers that stop answering with their connections open cost no reading anywhere else.

The real program reads 20 simulated modules that answer at once (one reading a second each) and
hands every reading to standard output, the page, a recording, a real mosquitto and the real TLS
data-collection server. Both peers are then stopped with SIGSTOP (their sockets stay open, nothing
is answered) for a while, and resumed with SIGCONT. During the stop every reading must be printed
and recorded on its module's schedule and the page must keep getting readings; after the resume
MQTT and the stream must deliver again.

    test_hung_peers.py --binary tervano_testca --server soak_siteplex_server --pki DIR [--stop 60]
                       [--report FILE]

--report writes the figures: readings printed and recorded during the stop against those expected
from the modules' periods, and the largest delay of a reading behind its schedule.
"""
import argparse
import csv
import datetime
import glob
import json
import os
import re
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)
import websocket  # noqa: E402  python3-websocket

DEVICES = 20
FIRST_SERIAL = 7000
PERIOD_S = 1.0  # conversion 100 ms + pause 100 ms: a tick every second
# A reading's block: "<name> / <serial> (<counter>): " then its lines.
READING = re.compile(r"^SIM Hung (\d+) / (\d+) \((\d+)\): $")
# Readings this close to either end of the stop may belong to either side of it.
EDGE_S = 2.0
RESUME_LIMIT_S = 90.0  # MQTT reconnects after its pauses (up to 30 s connect time-out), gRPC after its back-off


def scenario():
    lines = []
    for i in range(DEVICES):
        lines.append(f'device serial={FIRST_SERIAL + i} name="Hung {i + 1}" latency=0ms conversion=100ms pause=100ms')
        lines.append(f'  channel name="Level" unit="V" fmt=%0.3f value=ramp({i}, {i + 1000}, 1000)')
        lines.append('  channel name="Wave" unit="V" fmt=%0.2f value=sine(0, 1, 30)')
    return harness.scenario("\n".join(lines) + "\n")


class Page:
    """A browser's websocket: notes the arrival of every "rt-data" message per serial. A browser
    that reads too slowly is let go by the program (this script may be starved of the processor
    for a moment on a busy machine), so a closed connection is opened again and noted."""

    def __init__(self, address):
        self.address = address
        self.lock = threading.Lock()
        self.arrivals = {}  # serial -> [time]
        self.reconnects = []  # why each connection ended
        self.stopping = False
        self.ws = self._connect()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _connect(self):
        return websocket.create_connection(f"ws://{self.address}/ws", timeout=10, origin=f"http://{self.address}")

    def _read(self):
        while not self.stopping:
            try:
                text = self.ws.recv()
                msg = json.loads(text) if text else None
            except websocket.WebSocketTimeoutException:
                continue  # nothing for a while: shows as missing readings
            except Exception as e:
                msg, text = None, repr(e)
            if msg is None:
                if self.stopping:
                    return
                with self.lock:
                    self.reconnects.append(f"{getattr(self.ws, 'status', '')} {text!r}")
                try:
                    self.ws = self._connect()
                except Exception:
                    time.sleep(0.5)
                continue
            if msg.get("type") == "rt-data":
                with self.lock:
                    self.arrivals.setdefault(msg["data"]["serial"], []).append(time.monotonic())

    def covered(self, serial, a, b, slice_s):
        """Whether the page got a reading of `serial` in every `slice_s` of [a, b]."""
        with self.lock:
            times = [t for t in self.arrivals.get(serial, []) if a <= t <= b]
        t = a
        while t + slice_s <= b:
            if not any(t <= x < t + slice_s for x in times):
                return False
            t += slice_s
        return True

    def close(self):
        self.stopping = True
        self.ws.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True, help="the program, built against the test authority")
    ap.add_argument("--server", required=True, help="soak_siteplex_server")
    ap.add_argument("--pki", required=True, help="the test certificates")
    ap.add_argument("--stop", type=float, default=60.0, help="seconds the peers stay stopped")
    ap.add_argument("--report", help="write the figures to this file")
    args = ap.parse_args()

    rec_dir = tempfile.mkdtemp(prefix="tervano-hung-")
    broker = harness.Mosquitto()
    broker.start()
    stream_lines = []  # (time, line) of the data-collection server
    stream_lock = threading.Lock()

    def on_stream(t, line):
        with stream_lock:
            stream_lines.append((t, line))
    server = harness.SiteplexServer(args.server, args.pki, on_stream)
    server.start()

    readings = {}  # serial -> [(arrival, counter)]
    lock = threading.Lock()

    def on_stdout(t, line):
        m = READING.match(line)
        if m:
            with lock:
                readings.setdefault(int(m[2]), []).append((t, int(m[3])))

    program = harness.Program(args.binary, "--no-browser", "--mqtt", "--broker", f"tcp://127.0.0.1:{broker.port}",
                              "--siteplex", f"127.0.0.1:{server.port}", "--record", rec_dir,
                              f"--simulate={scenario()}", on_stdout=on_stdout)
    failures = []
    page = None
    try:
        # Without the debug log (its frame lines would crowd standard output), the page's port is
        # the program's one listening socket.
        port = harness.wait_until("the page served", lambda: harness.listening_ports(program.pid))[0]
        address = f"localhost:{port}"
        page = Page(address)
        serials = [FIRST_SERIAL + i for i in range(DEVICES)]

        def streamed_since(t0):
            with stream_lock:
                return {int(line.split()[1]) for t, line in stream_lines if t > t0 and line.startswith("data ")}

        def mqtt_values(sub, wait_s):
            got = sub.collect_until(lambda msgs: {m[1].split("/")[2] for m in msgs if m[1].count("/") == 3} >=
                                    {str(s) for s in serials}, wait_s)
            return {int(m[1].split("/")[2]) for m in got if m[1].count("/") == 3}

        # Everything flows before the stop.
        harness.wait_until("every module streamed", lambda: streamed_since(0) >= set(serials), 60)
        sub = harness.Subscriber(broker.port, "/kvo/#")
        before = mqtt_values(sub, 30)
        sub.close()
        if before != set(serials):
            failures.append(f"MQTT before the stop: values of {sorted(before)} only")

        stop_at = time.monotonic()
        for p in (broker.proc, server.proc):
            p.send_signal(signal.SIGSTOP)
        wall_stop = time.time()
        time.sleep(args.stop)
        resume_at = time.monotonic()
        wall_resume = time.time()
        for p in (broker.proc, server.proc):
            p.send_signal(signal.SIGCONT)

        # During the stop: every tick printed (the counter counts on by one) and on time.
        a, b = stop_at + EDGE_S, resume_at - EDGE_S
        expected_per_module = int((b - a) / PERIOD_S)
        printed_total = 0
        largest_delay = 0.0
        lost = 0
        with lock:
            snapshot = {s: list(v) for s, v in readings.items()}
        for s in serials:
            inside = [(t, c) for t, c in snapshot.get(s, []) if a <= t <= b]
            printed_total += len(inside)
            if len(inside) < expected_per_module:
                failures.append(f"{s}: {len(inside)} readings printed in {b - a:.0f} s, {expected_per_module} expected")
            for (t0, c0), (t1, c1) in zip(inside, inside[1:]):
                if (c1 - c0) % 16 != 1:
                    lost += (c1 - c0 - 1) % 16
            if inside:
                first = inside[0][0]
                largest_delay = max(largest_delay, max(t - (first + k * PERIOD_S) for k, (t, _) in enumerate(inside)))
            if not page.covered(s, a, b, 5.0):
                failures.append(f"{s}: the page went without a reading for 5 s during the stop")
        if page.reconnects:
            print(f"the page's websocket was opened again {len(page.reconnects)} times: {page.reconnects[:3]}")
        if lost:
            failures.append(f"{lost} readings were skipped (counter gaps) during the stop")

        # After the resume: the stream and MQTT deliver again.
        try:
            harness.wait_until("the stream delivering again", lambda: streamed_since(resume_at) >= set(serials),
                               RESUME_LIMIT_S)
        except AssertionError as e:
            failures.append(f"{e}: only {sorted(streamed_since(resume_at))}")
        stream_back = time.monotonic() - resume_at
        sub = harness.Subscriber(broker.port, "/kvo/#")
        after = mqtt_values(sub, RESUME_LIMIT_S)
        sub.close()
        mqtt_back = time.monotonic() - resume_at
        if after != set(serials):
            failures.append(f"MQTT after the resume: values of {sorted(after)} only")

        status = program.interrupt(timeout=10)
        if status != 0:
            failures.append(f"exit status {status}")

        # The recording holds every tick of the stop, stamped one period apart.
        recorded_total = 0
        largest_step = 0.0
        for s in serials:
            stamps = []
            for path in sorted(glob.glob(os.path.join(rec_dir, f"{s}_*.csv"))):
                with open(path, newline="", encoding="utf-8") as f:
                    for row in list(csv.reader(f))[1:]:
                        t = datetime.datetime.fromisoformat(row[0]).timestamp()
                        if wall_stop + EDGE_S <= t <= wall_resume - EDGE_S:
                            stamps.append(t)
            recorded_total += len(stamps)
            if len(stamps) < expected_per_module:
                failures.append(f"{s}: {len(stamps)} readings recorded during the stop, {expected_per_module} expected")
            steps = [y - x for x, y in zip(stamps, stamps[1:])]
            if steps:
                largest_step = max(largest_step, max(steps))
        if largest_step > 1.9 * PERIOD_S:
            failures.append(f"a recorded tick came {largest_step:.2f} s after the one before")

        drops = re.findall(r'msg="([^"]*dropped[^"]*)"', program.stdout)
        figures = (f"stop {args.stop:.0f} s, {DEVICES} modules at one reading a second, peers stopped with SIGSTOP\n"
                   f"readings printed during the stop: {printed_total} of {expected_per_module * DEVICES} expected "
                   f"({lost} skipped)\n"
                   f"readings recorded during the stop: {recorded_total} of {expected_per_module * DEVICES} expected\n"
                   f"largest delay of a printed reading behind its schedule: {largest_delay * 1000:.0f} ms\n"
                   f"largest step between recorded ticks: {largest_step * 1000:.0f} ms\n"
                   f"after SIGCONT: stream delivering again after {stream_back:.1f} s, MQTT after {mqtt_back:.1f} s\n"
                   f"readings dropped by the sinks (log): {'; '.join(drops) or 'none reported'}\n")
        print(figures)
        if args.report:
            with open(args.report, "w") as f:
                f.write(figures)
        failures += [f"sanitizer: {line}" for line in program.sanitizer_reports()]
    finally:
        if page:
            page.close()
        program.kill()
        for p in (broker.proc, server.proc):
            if p and p.poll() is None:
                p.send_signal(signal.SIGCONT)
        broker.close()
        server.stop()

    if failures:
        print("--- the program's log\n" + "\n".join(program.lines(r'msg="')[-40:]))
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

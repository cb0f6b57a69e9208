#!/usr/bin/python3
"""How long a local client can lock the page out, and what a web page's refused handshakes cost the log:
the whole program (two simulated modules) under each flood of tests/support/floods.py: the flood
starts, and 3 s later a normal client starts loading the page and reading the live data (reloading
it every 5 s) for the rest of the flood; then 2000 refused websocket handshakes.

    bench/server_floods.py [--binary build-dev/tervano] [--seconds 30] [--refusals 2000] [--label NAME]
                           [--floods slow-header,...] [--no-log]

Run it once per build to compare (a build of the unchanged code against this one). Prints, per
flood, the longest time without a successful page load and without a reading while the client runs
(from its start: the time to the first load and the first reading counts), the page loads that
failed, and the flood's connections; then the log bytes (and lines) written per 1000
refused handshakes at the default log level.
"""
import argparse
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import floods  # noqa: E402

# Connections per flood: beyond the old table of 256 where the flood is about taking places.
COUNTS = {"slow-header": 300, "never-read": 256, "idle-keepalive": 256, "idle-websocket": 256}
SETTLE = 3.0  # seconds of normal use after each flood


def start(binary):
    proc = subprocess.Popen([binary, "--no-browser", "--simulate=2"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    out = []
    threading.Thread(target=lambda: [out.append(line) for line in iter(proc.stdout.readline, b"")],
                     daemon=True).start()
    return proc, out, floods.listening_port(proc.pid)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def flood_figures(binary, kind, seconds):
    proc, _, port = start(binary)
    try:
        # The flood first, holding whatever it can; then the user opens the page.
        flood = floods.Flood(kind, port, seconds + floods.FLOOD_HEAD_START, COUNTS[kind])
        time.sleep(floods.FLOOD_HEAD_START)
        began = time.monotonic()
        client = floods.NormalClient(port).start()
        counts = flood.counts(timeout=seconds + 60)
        ended = time.monotonic()
        time.sleep(SETTLE)
        client.stop()
        return {
            "page": client.page_lockout(began, ended),
            "readings": client.readings_lockout(began, ended),
            "failed": client.failed_loads(began, ended),
            "loads": sum(1 for t, _ in client.loads if began <= t <= ended),
            "flood": counts,
        }
    finally:
        stop(proc)


def log_figures(binary, refusals):
    proc, out, port = start(binary)
    try:
        time.sleep(1)
        before = len(out)
        statuses = floods.refuse_handshakes(port, refusals)
        # The count of the last second goes out once that second is over.
        time.sleep(2.5)
        lines = [line for line in out[before:] if b"level=" in line]
        return {"refused": sum(1 for s in statuses if s == 403), "bytes": sum(len(line) for line in lines),
                "lines": len(lines)}
    finally:
        stop(proc)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build-dev", "tervano"))
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--refusals", type=int, default=2000)
    p.add_argument("--label", default="")
    p.add_argument("--floods", default=",".join(floods.FLOODS), help="comma-separated, of " + ", ".join(floods.FLOODS))
    p.add_argument("--no-log", action="store_true", help="skip the refused handshakes")
    args = p.parse_args()
    label = args.label or args.binary
    print(f"{label}: floods of {args.seconds:g} s")
    print(f"  {'flood':16} {'page locked out':>16} {'no readings':>12} {'failed loads':>13} {'flood conns':>12}")
    for kind in args.floods.split(","):
        f = flood_figures(args.binary, kind, args.seconds)
        print(f"  {kind:16} {f['page']:>14.1f} s {f['readings']:>10.1f} s {f['failed']:>6}/{f['loads']:<6} "
              f"{f['flood']['opened']:>12}", flush=True)
    if args.no_log:
        return
    g = log_figures(args.binary, args.refusals)
    per = 1000 / max(1, g["refused"])
    print(f"  log per 1000 refused handshakes: {g['bytes'] * per:.0f} bytes, {g['lines'] * per:.1f} lines "
          f"({g['refused']} refused)")


if __name__ == "__main__":
    main()

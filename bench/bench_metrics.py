#!/usr/bin/python3
"""What --metrics costs: the time and size of one scrape of /metrics with 20 simulated modules of
4 channels each, and the program's CPU time with a scrape every second against runs without
metrics, side by side over the same minute (so that every run sees the same load from the rest of
the machine).

    bench/bench_metrics.py [--binary build/tervano] [--modules 20] [--channels 4] [--scrapes 500]
                           [--seconds 60] [--rounds 2]

Prints the scrape's size and its time (median, 99th percentile, largest) over a connection kept
alive, as a scraper keeps it, and over a new connection each time; then, per round and as the
median over the rounds, the CPU time of each run in percent of one core and the extra CPU of the
scraped run over the runs without metrics (aim: at most 0.1 % of one core), with those runs' own
spread.
"""
import argparse
import http.client
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TARGET_CPU = 0.1  # percent of one core
TARGET_SCRAPE_MS = 5.0

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_record import cpu_seconds, scenario  # noqa: E402  (the same modules and CPU count)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, scenario_path, metrics=None):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    args = [binary, "--no-browser", f"--simulate={scenario_path}"]
    if metrics:
        args += ["--metrics", metrics]
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)


def scrape(conn):
    conn.request("GET", "/metrics")
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        sys.exit(f"scrape answered {r.status}")
    return body


def wait_for_modules(address, modules, limit=30):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            conn = http.client.HTTPConnection(*address.split(":"), timeout=5)
            if scrape(conn).count(b"tervano_module_present{") >= modules and \
                    scrape(conn).count(b"tervano_module_readings_total{") >= modules:
                conn.close()
                return
            conn.close()
        except OSError:
            pass
        time.sleep(0.5)
    sys.exit("the modules did not all appear in the metrics")


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def scrape_times(binary, scenario_path, modules, scrapes):
    address = f"127.0.0.1:{free_port()}"
    p = start(binary, scenario_path, address)
    try:
        wait_for_modules(address, modules)
        time.sleep(2)  # every channel has a value
        host, port = address.split(":")
        kept = http.client.HTTPConnection(host, port, timeout=5)
        size = len(scrape(kept))
        times = {"kept alive": [], "new connection": []}
        for _ in range(scrapes):
            t0 = time.perf_counter()
            scrape(kept)
            times["kept alive"].append(1000 * (time.perf_counter() - t0))
            t0 = time.perf_counter()
            fresh = http.client.HTTPConnection(host, port, timeout=5)
            scrape(fresh)
            fresh.close()
            times["new connection"].append(1000 * (time.perf_counter() - t0))
            time.sleep(0.005)
        kept.close()
        return size, times
    finally:
        p.send_signal(signal.SIGINT)
        p.wait(10)


def round_once(binary, scenario_path, modules, seconds):
    address = f"127.0.0.1:{free_port()}"
    runs = {"none": start(binary, scenario_path), "none2": start(binary, scenario_path),
            "scraped": start(binary, scenario_path, address)}
    try:
        wait_for_modules(address, modules)
        time.sleep(3)
        for name, p in runs.items():
            if p.poll() is not None:
                sys.exit(f"{name} run ended early with status {p.returncode}")
        host, port = address.split(":")
        conn = http.client.HTTPConnection(host, port, timeout=5)
        before = {name: cpu_seconds(p.pid) for name, p in runs.items()}
        t0 = time.monotonic()
        n = 0
        while time.monotonic() - t0 < seconds:
            scrape(conn)
            n += 1
            time.sleep(max(0.0, t0 + n - time.monotonic()))  # one scrape a second
        elapsed = time.monotonic() - t0
        after = {name: cpu_seconds(p.pid) for name, p in runs.items()}
        conn.close()
    finally:
        for p in runs.values():
            p.send_signal(signal.SIGINT)
        for p in runs.values():
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    pct = {name: 100 * (after[name] - before[name]) / elapsed for name in runs}
    return {"none": pct["none"], "none2": pct["none2"], "scraped": pct["scraped"],
            "extra": pct["scraped"] - (pct["none"] + pct["none2"]) / 2, "noise": abs(pct["none"] - pct["none2"]),
            "scrapes": n}


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--binary", default=os.path.join(here, "..", "build", "tervano"))
    ap.add_argument("--modules", type=int, default=20)
    ap.add_argument("--channels", type=int, default=4)
    ap.add_argument("--scrapes", type=int, default=500)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--rounds", type=int, default=2)
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tervano-bench-metrics-")
    try:
        scenario_path = os.path.join(work, "modules.txt")
        with open(scenario_path, "w") as f:
            f.write(scenario(a.modules, a.channels))
        print(f"{a.modules} modules x {a.channels} channels, one reading a second")
        size, times = scrape_times(a.binary, scenario_path, a.modules, a.scrapes)
        print(f"scrape: {size} bytes")
        for how, t in times.items():
            print(f"scrape time, {how}: median {statistics.median(t):.3f} ms, p99 {percentile(t, 99):.3f} ms, "
                  f"largest {max(t):.3f} ms over {len(t)} scrapes (aim: under {TARGET_SCRAPE_MS} ms)")
        results = []
        for r in range(a.rounds):
            res = round_once(a.binary, scenario_path, a.modules, a.seconds)
            results.append(res)
            print(f"round {r + 1}: without metrics {res['none']:.3f} / {res['none2']:.3f}  scraped every second "
                  f"{res['scraped']:.3f}  extra {res['extra']:+.3f}  (spread without {res['noise']:.3f}; "
                  f"{res['scrapes']} scrapes)  % of one core")
        med = {k: statistics.median(r[k] for r in results) for k in results[0]}
        verdict = "within" if med["extra"] <= TARGET_CPU else "ABOVE"
        print(f"median: extra CPU with a scrape every second {med['extra']:+.3f} % of one core ({verdict} the aim "
              f"of {TARGET_CPU} %); spread without metrics {med['noise']:.3f}")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

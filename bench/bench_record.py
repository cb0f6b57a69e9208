#!/usr/bin/python3
"""Extra CPU time for recording: the whole program with 20 simulated modules at one reading a second,
run three times side by side over the same minute: twice without --record (the baseline, and the
noise between two equal runs) and once with it. Side by side, every run sees the same load from the
rest of the machine.

    bench/bench_record.py [--binary build/tervano] [--modules 20] [--channels 4] [--seconds 60]
                          [--rounds 2]

Prints, per round and as the median over the rounds, the CPU time of each run in percent of one
core, the extra CPU of the recording run over the baseline (the target is at most 0.2 % of one
core), the baseline's own spread, the CPU time of the recorder's writer thread, and the rows written.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TARGET = 0.2  # percent of one core


def scenario(modules, channels):
    """Modules polled once a second: conversion plus pause of 500 ms gives a period of one second."""
    lines = []
    for m in range(modules):
        lines.append(f'device serial={7000 + m} name="Bench {m}" conversion=200ms pause=300ms')
        for c in range(channels):
            lines.append(f'  channel name="Channel {c}" unit="V" fmt=%0.3f value=sine({c}, 1, {10 + m})')
    return "\n".join(lines) + "\n"


def cpu_seconds(pid, thread_name=None):
    """CPU time of the process's threads (or of its threads named `thread_name`) in seconds.

    From each thread's schedstat, the scheduler's own nanosecond count: the tick-sampled utime and
    stime charge a thread that runs for microseconds a whole tick now and then, which at these
    figures is all noise. Threads that have ended are not counted; after the start-up none end."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            if thread_name:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    if f.read().strip() != thread_name:
                        continue
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            continue  # ended meanwhile
    return total / 1e9


def start(binary, scenario_path, record_dir=None):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    args = [binary, "--no-browser", f"--simulate={scenario_path}"]
    if record_dir:
        args += ["--record", record_dir]
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)


def rows_in(folder):
    rows = 0
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            rows += f.read().count(b"\n") - 1
    return rows


def round_once(binary, scenario_path, seconds, work):
    record_dir = tempfile.mkdtemp(prefix="rec-", dir=work)
    runs = {"base": start(binary, scenario_path), "base2": start(binary, scenario_path),
            "record": start(binary, scenario_path, record_dir)}
    try:
        time.sleep(8)  # every module attached and polling
        for name, p in runs.items():
            if p.poll() is not None:
                sys.exit(f"{name} run ended early with status {p.returncode}")
        rows_before = rows_in(record_dir)
        before = {name: cpu_seconds(p.pid) for name, p in runs.items()}
        writer_before = cpu_seconds(runs["record"].pid, "recorder")
        t0 = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - t0
        after = {name: cpu_seconds(p.pid) for name, p in runs.items()}
        writer_after = cpu_seconds(runs["record"].pid, "recorder")
        rows = rows_in(record_dir) - rows_before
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
    return {
        "base": pct["base"], "base2": pct["base2"], "record": pct["record"],
        "extra": pct["record"] - (pct["base"] + pct["base2"]) / 2,
        "noise": abs(pct["base"] - pct["base2"]),
        "writer": 100 * (writer_after - writer_before) / elapsed,
        "rows_per_s": rows / elapsed,
    }


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--binary", default=os.path.join(here, "..", "build", "tervano"))
    ap.add_argument("--modules", type=int, default=20)
    ap.add_argument("--channels", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--rounds", type=int, default=2)
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tervano-bench-record-")
    try:
        scenario_path = os.path.join(work, "modules.txt")
        with open(scenario_path, "w") as f:
            f.write(scenario(a.modules, a.channels))
        print(f"{a.modules} modules x {a.channels} channels, one reading a second; {a.seconds:.0f} s per round; "
              "CPU in % of one core")
        results = []
        for r in range(a.rounds):
            res = round_once(a.binary, scenario_path, a.seconds, work)
            results.append(res)
            print(f"round {r + 1}: baseline {res['base']:.3f} / {res['base2']:.3f}  with --record {res['record']:.3f}"
                  f"  extra {res['extra']:+.3f}  (baseline spread {res['noise']:.3f})  writer thread "
                  f"{res['writer']:.3f}  rows {res['rows_per_s']:.1f}/s")
        med = {k: statistics.median(r[k] for r in results) for k in results[0]}
        verdict = "within" if med["extra"] <= TARGET else "ABOVE"
        print(f"median: extra CPU for recording {med['extra']:+.3f} % of one core ({verdict} the target of "
              f"{TARGET} %); baseline spread {med['noise']:.3f}; writer thread {med['writer']:.3f}; "
              f"rows {med['rows_per_s']:.1f}/s")
        return 0 if med["extra"] <= TARGET else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

"""Starts and stops tervano in the background for the browser tests, which stop and restart it.

    webui_launcher.py start STATE_DIR BINARY [SIMULATE [ARG...]]
                                           -> prints the page URL once it listens (SIMULATE:
                                              --simulate's value, default 2; ARGs: more options
                                              for the program, such as --record DIR)
    webui_launcher.py stop STATE_DIR

A restart (a second start with the same STATE_DIR) brings the program back on the port of the
first start, which the page keeps calling.
"""
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)

FIRST_PORT = 8787


def hold_ports_below(port):
    """Listens on every free port from the program's first one up to `port`, so that a restarted
    program, which takes the first free port, gets `port` back even when other programs on this
    machine took lower ones meanwhile (or left them)."""
    held = []
    for p in range(FIRST_PORT, port):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", p))
            s.listen(1)
            held.append(s)
        except OSError:
            s.close()
    return held


def launch(state, binary, simulate, log, extra=()):
    """Starts the program; its address ("localhost:N") once it listens, or None."""
    offset = os.path.getsize(log) if os.path.exists(log) else 0
    with open(log, "ab") as out:
        p = subprocess.Popen([binary, "--no-browser", "-vv", f"--simulate={simulate}", *extra], stdout=out, stderr=out,
                             stdin=subprocess.DEVNULL, start_new_session=True)
    with open(os.path.join(state, "pid"), "w") as f:
        f.write(str(p.pid))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(log, encoding="utf-8", errors="replace") as f:
            f.seek(offset)
            text = f.read()  # this run's lines only
        addr = harness.page_address(text)
        if addr:
            return addr
        if p.poll() is not None:
            sys.stderr.write(text)
            return None
        time.sleep(0.1)
    return None


def start(state, binary, simulate="2", *extra):
    os.makedirs(state, exist_ok=True)
    log = os.path.join(state, "tervano.log")
    port_file = os.path.join(state, "port")
    want = None
    if os.path.exists(port_file):  # a restart: the page waits for the same address
        with open(port_file) as f:
            want = int(f.read())
    for _ in range(10):
        held = hold_ports_below(want) if want else []
        addr = launch(state, binary, simulate, log, extra)
        for h in held:
            h.close()
        if addr is None:
            return 1
        if want is None or addr == f"localhost:{want}":
            with open(port_file, "w") as f:
                f.write(addr.split(":")[1])
            print(f"http://{addr}")
            return 0
        # A lower port came free while it started (another program on this machine let go of
        # it): stop it and try again.
        stop(state)
        time.sleep(0.5)
    return 1


def stop(state):
    with open(os.path.join(state, "pid")) as f:
        pid = int(f.read())
    os.kill(pid, signal.SIGINT)
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return 0
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    return 1


if __name__ == "__main__":
    cmd, state = sys.argv[1], sys.argv[2]
    sys.exit(start(state, *sys.argv[3:]) if cmd == "start" else stop(state))

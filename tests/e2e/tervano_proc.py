"""Runs the real tervano binary for end-to-end tests and collects what it prints."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time


class Tervano:
    def __init__(self, binary, *args, env=None):
        self.binary = binary
        self.args = list(args)
        e = dict(os.environ)
        e.setdefault("TZ", "UTC")
        if env:
            e.update(env)
        self.proc = subprocess.Popen([binary, *self.args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=e, start_new_session=True)
        self._out = []
        self._err = []
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True)]
        for r in self._readers:
            r.start()

    def _pump(self, stream, sink):
        for line in iter(stream.readline, b""):
            with self._lock:
                sink.append(line.decode("utf-8", "replace"))

    @property
    def stdout(self):
        with self._lock:
            return "".join(self._out)

    @property
    def stderr(self):
        with self._lock:
            return "".join(self._err)

    def wait_for(self, pattern, timeout=10.0, count=1):
        """Waits until `pattern` (a regex) matched `count` times on standard output."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern, re.M)
        while time.monotonic() < deadline:
            if len(rx.findall(self.stdout)) >= count:
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"{pattern!r} x{count} not seen within {timeout}s; exit={self.proc.poll()}\n"
                             f"--- stdout (tail)\n{self.stdout[-3000:]}\n--- stderr\n{self.stderr[-3000:]}")

    def interrupt(self, timeout=5.0):
        """Ctrl-C; returns the exit status."""
        self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("no exit within %ss of SIGINT" % timeout)
        for r in self._readers:
            r.join(2)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def listen_address(t, timeout=10.0):
    """The page's address from the debug line of the successful port attempt ("try localhost:N")."""
    t.wait_for(r'msg="try localhost:\d+"', timeout)
    tries = re.findall(r'msg="try (localhost:\d+)"', t.stdout)
    return tries[-1]


def scenario(text):
    f = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
    f.write(text)
    f.close()
    return f.name


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

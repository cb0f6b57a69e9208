"""What a local client can throw at the program's web server, and a normal client that keeps using the
page meanwhile. Shared by tests/e2e/test_floods.py and bench/server_floods.py.

Floods run in a process of their own (this file as a script), so that their hundreds of connections
do not compete with the normal client for this interpreter:

    python3 floods.py KIND PORT SECONDS COUNT     -> one JSON line of counts when done

KIND is one of FLOODS: slow-header (a header line every 5 s, never complete), never-read (requests
pipelined, no reply ever read), idle-keepalive (one request, then silence on the open connection),
idle-websocket (an upgrade, then nothing: no answer to any ping). Every flood connection that the
server closes is opened again at once (after 0.1 s), so that the pressure lasts as long as the flood.
"""
import asyncio
import json
import os
import socket
import subprocess
import sys
import threading
import time

import websocket  # python3-websocket

FLOODS = ("slow-header", "never-read", "idle-keepalive", "idle-websocket")
RECONNECT_PAUSE = 0.1
# How long a flood runs before the normal client starts: time to take every place it can.
FLOOD_HEAD_START = 3.0
# A valid key (16 bytes in Base64), as every client sends one.
WS_KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def listening_ports(pid, table="tcp"):
    """The ports process `pid` listens on, from its network namespace's /proc table ("tcp" for IPv4,
    "tcp6" for IPv6): the program need not log its address for this."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        with open(f"/proc/{pid}/net/{table}") as f:
            rows = f.readlines()[1:]
    except FileNotFoundError:
        raise AssertionError(f"process {pid} is gone")
    ports = []
    for row in rows:
        fields = row.split()
        local, state, inode = fields[1], fields[3], fields[9]
        if state == "0A" and inode in inodes:  # LISTEN
            ports.append(int(local.rsplit(":", 1)[1], 16))
    return ports


def listening_port(pid, timeout=15.0):
    """The port process `pid` serves on (its IPv4 listening socket), once it listens."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if ports := listening_ports(pid):
            return ports[0]
        time.sleep(0.05)
    raise AssertionError(f"process {pid} listens on no port")


def _request(port, extra=""):
    return f"GET / HTTP/1.1\r\nHost: localhost:{port}\r\n{extra}\r\n".encode()


async def _read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    await reader.readexactly(length)


async def _connection(port, until, counts, body):
    """Opens a connection, runs `body(reader, writer)` on it until it ends, and again, until `until`."""
    while time.monotonic() < until:
        writer = None
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            counts["opened"] += 1
            await body(reader, writer, until)
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            counts["failed"] += 1
        finally:
            if writer is not None:
                writer.close()
        await asyncio.sleep(RECONNECT_PAUSE)


async def _slow_header(port, reader, writer, until):
    writer.write(f"GET / HTTP/1.1\r\nHost: localhost:{port}\r\n".encode())
    await writer.drain()
    i = 0
    while time.monotonic() < until:
        try:
            # Anything from the server (an error reply, the end) ends this one.
            if not await asyncio.wait_for(reader.read(4096), 5):
                return
            return
        except asyncio.TimeoutError:
            pass
        writer.write(f"X-Slow-{i}: a\r\n".encode())
        await writer.drain()
        i += 1


async def _never_read(port, reader, writer, until):
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    batch = _request(port) * 50
    while time.monotonic() < until:
        # Non-blocking: once the server stops reading, the bytes stay in our buffer; a reset shows.
        if writer.transport.get_write_buffer_size() < len(batch):
            writer.write(batch)
        if writer.is_closing():
            return
        await asyncio.sleep(1)
        if reader.at_eof() or writer.transport.is_closing():
            return
        # A reset closes the transport on its own; the reply bytes are never read.
        if reader.exception():
            return


async def _idle_keepalive(port, reader, writer, until):
    writer.write(_request(port))
    await writer.drain()
    await _read_reply(reader)
    while time.monotonic() < until:
        try:
            if not await asyncio.wait_for(reader.read(4096), max(0.1, until - time.monotonic())):
                return
        except asyncio.TimeoutError:
            return


async def _idle_websocket(port, reader, writer, until):
    writer.write((f"GET /ws HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {WS_KEY}\r\n\r\n").encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        return
    # Read (and throw away) whatever comes, pings included, and answer nothing.
    while time.monotonic() < until:
        try:
            if not await asyncio.wait_for(reader.read(65536), max(0.1, until - time.monotonic())):
                return
        except asyncio.TimeoutError:
            return


_BODIES = {"slow-header": _slow_header, "never-read": _never_read, "idle-keepalive": _idle_keepalive,
           "idle-websocket": _idle_websocket}


async def _flood(kind, port, seconds, count):
    until = time.monotonic() + seconds
    counts = {"opened": 0, "failed": 0}
    body = _BODIES[kind]
    await asyncio.gather(*(_connection(port, until, counts, lambda r, w, u: body(port, r, w, u))
                           for _ in range(count)))
    return counts


class Flood:
    """A flood in a process of its own; `counts()` waits for its end and gives its JSON line."""

    def __init__(self, kind, port, seconds, count):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), kind, str(port), str(seconds),
                                      str(count)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def counts(self, timeout=None):
        out, err = self.proc.communicate(timeout=timeout)
        if self.proc.returncode != 0:
            raise AssertionError(f"flood failed: {err.decode()}")
        return json.loads(out)


class NormalClient:
    """A browser's use of the page, from threads of its own: a fresh page load every `every` seconds,
    and the live data on a websocket that is opened again whenever it is lost or refused, and anyway
    every `reload` seconds, as a page reloaded now and then does. Keeps the time of every page load
    that succeeded, of every one that failed, and of every reading."""

    def __init__(self, port, every=0.2, reload=5.0):
        self.port = port
        self.every = every
        self.reload = reload
        self.host = f"localhost:{port}"
        self.loads = []      # (time, ok)
        self.readings = []   # time of every "rt-data" message
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._pages, daemon=True),
                         threading.Thread(target=self._live, daemon=True)]

    def start(self):
        for t in self._threads:
            t.start()
        return self

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(15)

    def _load(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=3) as s:
            s.sendall(_request(self.port, "Connection: close\r\n"))
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data.startswith(b"HTTP/1.1 200") and b"\r\n\r\n" in data

    def _pages(self):
        while not self._stop.is_set():
            try:
                ok = self._load()
            except OSError:
                ok = False
            self.loads.append((time.monotonic(), ok))
            self._stop.wait(self.every)

    def _live(self):
        while not self._stop.is_set():
            try:
                ws = websocket.create_connection(f"ws://127.0.0.1:{self.port}/ws", timeout=3, host=self.host,
                                                 origin=f"http://{self.host}")
            except (OSError, websocket.WebSocketException):
                self._stop.wait(self.every)
                continue
            reload_at = time.monotonic() + self.reload
            try:
                while not self._stop.is_set() and time.monotonic() < reload_at:
                    message = ws.recv()
                    if '"type":"rt-data"' in message:
                        self.readings.append(time.monotonic())
            except (OSError, websocket.WebSocketException):
                pass
            finally:
                ws.close()

    def page_lockout(self, start, end):
        """The longest time within [start, end] without a successful page load (seconds)."""
        return _longest_gap([t for t, ok in self.loads if ok], start, end)

    def readings_lockout(self, start, end):
        """The longest time within [start, end] without a reading on the websocket (seconds)."""
        return _longest_gap(list(self.readings), start, end)

    def failed_loads(self, start, end):
        return sum(1 for t, ok in self.loads if start <= t <= end and not ok)


def _longest_gap(times, start, end):
    inside = [t for t in times if start <= t <= end]
    edges = [start] + inside + [end]
    return max(b - a for a, b in zip(edges, edges[1:]))


def refuse_handshakes(port, n):
    """`n` websocket upgrades from a foreign page (as a web site's script makes them), one after the
    other; the status of each reply."""
    statuses = []
    request = (f"GET /ws HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {WS_KEY}\r\n"
               f"Origin: http://rebound.example:{port}\r\n\r\n").encode()
    for _ in range(n):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(request)
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            statuses.append(int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0)
    return statuses


if __name__ == "__main__":
    kind, port, seconds, count = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    if kind not in FLOODS:
        sys.exit(f"unknown flood {kind}; one of {', '.join(FLOODS)}")
    print(json.dumps(asyncio.run(_flood(kind, port, seconds, count))))

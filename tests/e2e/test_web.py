"""The real binary's local web server: device list, live websocket data, host and origin rules, pages."""
import http.client
import json
import os
import re
import socket
import sys
import unittest

import websocket  # python3-websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)

BINARY = os.environ.get("TERVANO_BIN", "build/tervano")


def start(*extra):
    t = harness.Program(BINARY, "--no-browser", "-vv", "--simulate=2", *extra)
    return t, t.address(timeout=15)


def request(addr, method, path, headers=None):
    """One request on a fresh connection to addr; a "Host" in headers replaces the usual one."""
    host, port = addr.split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=5)
    c.request(method, path, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r, body


MISDIRECTED = b"421 Misdirected Request: this server answers requests for localhost only\n"


def assert_foreign_host_refused(test, addr):
    """What a web site gets once its own name resolves to 127.0.0.1: every route, "/ws" included."""
    host = "rebound.example:" + addr.split(":")[1]
    for path in ("/", "/devices", "/live", "/robots.txt", "/manifest.json"):
        with test.subTest(host=host, path=path):
            r, body = request(addr, "GET", path, {"Host": host})
            test.assertEqual((r.status, body), (421, MISDIRECTED))
            test.assertIsNone(r.getheader("Access-Control-Allow-Origin"))
    with test.assertRaises(websocket.WebSocketBadStatusException) as refused:
        websocket.create_connection(f"ws://{addr}/ws", timeout=5, host=host, origin=f"http://{host}")
    test.assertEqual(refused.exception.status_code, 421)


class Web(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t, cls.addr = start()
        cls.t.wait_for(r"^SIM Quad Logger / \d+ \(\d+\): $", timeout=15)

    @classmethod
    def tearDownClass(cls):
        status = cls.t.interrupt()
        assert status == 0, cls.t.stderr

    def test_devices_route_lists_both_devices(self):
        r, body = request(self.addr, "GET", "/devices")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.getheader("Content-Type"), "application/json")
        self.assertIsNone(r.getheader("Access-Control-Allow-Origin"))
        devices = json.loads(body)
        self.assertEqual(len(devices), 2)
        for serial, d in devices.items():
            self.assertEqual(list(d), ["Serial", "Name", "SwVers", "Channels", "Address"])
            self.assertEqual(str(d["Serial"]), serial)
            self.assertTrue(d["Address"].startswith("sim:"))
            self.assertEqual(list(d["Channels"]["1"]), ["Nb", "Name", "Unit", "Fmt"])
        self.assertNotIn(b'": ', body)  # compact: no blank after a key
        # Nothing here changes anything: other methods are not allowed, on any route.
        for method, path in (("POST", "/devices"), ("DELETE", "/"), ("TRACE", "/"), ("OPTIONS", "/ws")):
            with self.subTest(method=method, path=path):
                r, _ = request(self.addr, method, path)
                self.assertEqual((r.status, r.getheader("Allow")), (405, "GET, HEAD"))

    def test_websocket_greeting_then_live_readings(self):
        ws = websocket.create_connection(f"ws://{self.addr}/ws", timeout=5)
        try:
            first = json.loads(ws.recv())
            self.assertEqual(first, {"type": "version", "data": {"core": "v0.5", "name": "tervano"}})
            second = json.loads(ws.recv())
            self.assertEqual(second["type"], "devices")
            serials = set(second["data"])
            self.assertEqual(len(serials), 2)
            # Then each listed device's last reading, if it has been read, and the modules that
            # cannot be opened (none here).
            third = json.loads(ws.recv())
            self.assertEqual(third["type"], "last-readings")
            for d in third["data"]:
                self.assertEqual(list(d), ["serial", "values"])
                self.assertIn(str(d["serial"]), serials)
            self.assertEqual(json.loads(ws.recv()), {"type": "inaccessible", "data": []})
            seen = set()
            for _ in range(20):
                m = json.loads(ws.recv())
                if m["type"] != "rt-data":
                    continue
                d = m["data"]
                seen.add(str(d["serial"]))
                self.assertEqual(list(d), ["serial", "values"])
                sample = d["values"]["1"]
                self.assertEqual(len(sample), 1)
                self.assertRegex(sample[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")
                if seen == serials:
                    break
            self.assertEqual(seen, serials)
        finally:
            ws.close()

    def test_foreign_origin_refused_own_origin_accepted(self):
        r, body = request(self.addr, "GET", "/ws", {
            "Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Origin": "http://evil.example:8080"})
        self.assertEqual(r.status, 403)
        self.assertIn(f'request Origin "http://evil.example:8080" is not authorized for Host "{self.addr}"',
                      body.decode())
        ws = websocket.create_connection(f"ws://{self.addr}/ws", timeout=5, origin=f"http://{self.addr}")
        self.assertEqual(json.loads(ws.recv())["type"], "version")
        ws.close()

    def test_devices_shared_with_local_pages_only(self):
        port = self.addr.split(":")[1]
        for origin, shared in [("http://rebound.example:" + port, False), ("null", False),
                               ("http://localhost.rebound.example:" + port, False),
                               (f"http://{self.addr}", True), (f"http://127.0.0.1:{port}", True),
                               ("http://localhost:5173", True)]:
            with self.subTest(origin=origin):
                r, body = request(self.addr, "GET", "/devices", {"Origin": origin})
                self.assertEqual(r.status, 200)
                self.assertEqual(len(json.loads(body)), 2)
                self.assertEqual(r.getheader("Access-Control-Allow-Origin"), origin if shared else None)
                self.assertEqual(r.getheader("Vary"), "Origin")

    def test_only_requests_for_this_computer_are_answered(self):
        assert_foreign_host_refused(self, self.addr)
        port = self.addr.split(":")[1]
        for host in (f"localhost:{port}", f"127.0.0.1:{port}", f"[::1]:{port}"):
            with self.subTest(host=host):
                r, _ = request(self.addr, "GET", "/", {"Host": host})
                self.assertEqual(r.status, 200)
                r, body = request(self.addr, "GET", "/devices", {"Host": host})
                self.assertEqual((r.status, len(json.loads(body))), (200, 2))
                ws = websocket.create_connection(f"ws://{self.addr}/ws", timeout=5, host=host,
                                                 origin=f"http://{host}")
                self.assertEqual(json.loads(ws.recv())["type"], "version")
                ws.close()

    def test_page_is_revalidated_and_hashed_assets_kept(self):
        r, page = request(self.addr, "GET", "/")
        self.assertEqual(r.getheader("Cache-Control"), "no-cache")
        etag, modified = r.getheader("Etag"), r.getheader("Last-Modified")
        # A build installed over another keeps the date; only the tag tells the pages apart.
        r, body = request(self.addr, "GET", "/", {"If-None-Match": "0" * 64, "If-Modified-Since": modified})
        self.assertEqual((r.status, body), (200, page))
        r, body = request(self.addr, "GET", "/", {"If-None-Match": etag, "If-Modified-Since": modified})
        self.assertEqual((r.status, body, r.getheader("Cache-Control")), (304, b"", "no-cache"))
        r, _ = request(self.addr, "GET", "/manifest.json")
        self.assertEqual(r.getheader("Cache-Control"), "no-cache")
        # The scripts and styles of the browser application, when this build embeds it.
        for path in re.findall(rb'(?:src|href)="(/static/[^"]+)"', page):
            with self.subTest(path=path):
                r, _ = request(self.addr, "GET", path.decode())
                self.assertEqual(r.status, 200)
                self.assertEqual(r.getheader("Cache-Control"), "max-age=31536000, immutable")

    def test_reply_headers(self):
        """What every reply says about itself: no library version, no type sniffing, no framing of the
        page, no file for another site, and two forms of a compressed file told apart."""
        port = self.addr.split(":")[1]
        plain, _ = request(self.addr, "GET", "/")
        gz, _ = request(self.addr, "GET", "/", {"Accept-Encoding": "gzip"})
        off, _ = request(self.addr, "GET", "/", {"Accept-Encoding": "gzip;q=0, identity"})
        self.assertEqual(gz.getheader("Content-Encoding"), "gzip")
        self.assertIsNone(off.getheader("Content-Encoding"))
        self.assertEqual(off.getheader("Etag"), plain.getheader("Etag"))
        self.assertNotEqual(gz.getheader("Etag"), plain.getheader("Etag"))
        refused, _ = request(self.addr, "GET", "/ws", {
            "Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Origin": "http://evil.example:" + port})
        devices, _ = request(self.addr, "GET", "/devices")
        missing, _ = request(self.addr, "GET", "/missing")
        robots, _ = request(self.addr, "GET", "/robots.txt")
        # name: (reply, status, Vary, Content-Security-Policy and X-Frame-Options, Cross-Origin-Resource-Policy)
        table = {
            "page": (plain, 200, "Accept-Encoding", True, True),
            "page, gzip": (gz, 200, "Accept-Encoding", True, True),
            "robots.txt": (robots, 200, None, False, True),
            "missing file": (missing, 404, None, False, True),
            "device list": (devices, 200, "Origin", False, False),
            "refused upgrade": (refused, 403, None, False, False),
        }
        for name, (r, status, vary, page, corp) in table.items():
            with self.subTest(reply=name):
                self.assertEqual(r.status, status)
                self.assertEqual(r.getheader("X-Content-Type-Options"), "nosniff")
                self.assertNotIn("Beast", r.getheader("Server") or "")
                self.assertEqual(r.getheader("Vary"), vary)
                self.assertEqual(r.getheader("Content-Security-Policy"), "frame-ancestors 'none'" if page else None)
                self.assertEqual(r.getheader("X-Frame-Options"), "DENY" if page else None)
                self.assertEqual(r.getheader("Cross-Origin-Resource-Policy"), "same-origin" if corp else None)
        ws = websocket.create_connection(f"ws://{self.addr}/ws", timeout=5)
        self.assertEqual(ws.getheaders().get("server"), "tervano")
        ws.close()

    def test_what_browsers_cannot_send_is_checked_all_the_same(self):
        port = self.addr.split(":")[1]
        evil = "evil.example:" + port
        upgrade = ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
        cases = [
            ("absolute /ws, foreign Host and Origin", f"GET http://{self.addr}/ws HTTP/1.1\r\nHost: {evil}\r\n"
             f"{upgrade}Origin: http://{evil}\r\n\r\n", 421),
            ("absolute /devices, foreign Host", f"GET http://{self.addr}/devices HTTP/1.1\r\nHost: {evil}\r\n\r\n",
             421),
            ("absolute target naming a foreign host", f"GET http://{evil}/devices HTTP/1.1\r\nHost: {self.addr}\r\n\r\n",
             421),
            ("two Origin headers", f"GET /ws HTTP/1.1\r\nHost: {self.addr}\r\n{upgrade}Origin: http://{self.addr}\r\n"
             f"Origin: http://{evil}\r\n\r\n", 403),
            ("a key of three bytes", f"GET /ws HTTP/1.1\r\nHost: {self.addr}\r\n"
             + upgrade.replace("dGhlIHNhbXBsZSBub25jZQ==", "abc") + "\r\n", 400),
        ]
        host, p = self.addr.split(":")
        for name, raw, status in cases:
            with self.subTest(name):
                with socket.create_connection((host, int(p)), timeout=5) as s:
                    s.sendall(raw.encode())
                    self.assertEqual(s.recv(12), f"HTTP/1.1 {status}".encode())

    def test_pages(self):
        r, root = request(self.addr, "GET", "/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.getheader("Content-Type"), "text/html; charset=utf-8")
        r, live = request(self.addr, "GET", "/live")
        self.assertEqual(r.status, 200)
        self.assertEqual(live, root)
        r, _ = request(self.addr, "GET", "/live/")
        self.assertEqual(r.status, 404)
        r, _ = request(self.addr, "GET", "/static/../index.html")
        self.assertEqual(r.status, 301)
        self.assertEqual(r.getheader("Location"), "/index.html")


class DevelopmentMode(unittest.TestCase):
    def test_dev_accepts_a_foreign_origin(self):
        t, addr = start("--dev")
        try:
            ws = websocket.create_connection(f"ws://{addr}/ws", timeout=5, origin="http://localhost:5173")
            self.assertEqual(json.loads(ws.recv())["type"], "version")
            ws.close()
            assert_foreign_host_refused(self, addr)
        finally:
            self.assertEqual(t.interrupt(), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

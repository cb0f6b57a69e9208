"""The real binary's local web server: device list, live websocket data, origin rule, pages."""
import http.client
import json
import os
import re
import sys
import unittest

import websocket  # python3-websocket

from tervano_proc import Tervano, listen_address

BINARY = os.environ.get("TERVANO_BIN", "build/tervano")


def start(*extra):
    t = Tervano(BINARY, "--no-browser", "-vv", "--simulate=2", *extra)
    t.wait_for(r'msg="start listener"', timeout=15)
    return t, listen_address(t)


def request(addr, method, path, headers=None):
    host, port = addr.split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=5)
    c.request(method, path, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r, body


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
        for method in ("GET", "POST"):
            r, body = request(self.addr, method, "/devices")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.getheader("Content-Type"), "application/json")
            self.assertEqual(r.getheader("Access-Control-Allow-Origin"), "*")
            devices = json.loads(body)
            self.assertEqual(len(devices), 2)
            for serial, d in devices.items():
                self.assertEqual(list(d), ["Serial", "Name", "SwVers", "Channels", "Address"])
                self.assertEqual(str(d["Serial"]), serial)
                self.assertTrue(d["Address"].startswith("sim:"))
                self.assertEqual(list(d["Channels"]["1"]), ["Nb", "Name", "Unit", "Fmt"])
            self.assertNotIn(b'": ', body)  # compact: no blank after a key

    def test_websocket_greeting_then_live_readings(self):
        ws = websocket.create_connection(f"ws://{self.addr}/ws", timeout=5)
        try:
            first = json.loads(ws.recv())
            self.assertEqual(first, {"type": "version", "data": {"core": "v0.5", "name": "tervano"}})
            second = json.loads(ws.recv())
            self.assertEqual(second["type"], "devices")
            serials = set(second["data"])
            self.assertEqual(len(serials), 2)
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
        finally:
            self.assertEqual(t.interrupt(), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

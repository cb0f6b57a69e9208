#!/usr/bin/python3
"""The web server with the fixture files, seen through Python's own HTTP client and gzip.

usage: python_client_test.py <tervano_web_fixture_server> <fixture webroot>
"""
import gzip
import http.client
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)

SERVER, WEBROOT = sys.argv[1], sys.argv[2]


def fixture(path):
    with open(os.path.join(WEBROOT, path), "rb") as f:
        return f.read()


class PythonClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen([SERVER, "--first-port", str(harness.free_port())], stdout=subprocess.PIPE)
        line = cls.proc.stdout.readline().decode()
        assert line.startswith("listening localhost:"), line
        cls.port = int(line.rsplit(":", 1)[1])

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()

    def request(self, method, target, headers=None, conn=None):
        c = conn or http.client.HTTPConnection("localhost", self.port, timeout=10)
        c.request(method, target, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        if conn is None:
            c.close()
        return r, body

    def test_gzip_and_plain_replies_carry_the_same_file(self):
        for path in ["index.html", "static/js/main.5e6f7a8b.chunk.js", "manifest.json"]:
            with self.subTest(path=path):
                zr, zbody = self.request("GET", "/" + path, {"Accept-Encoding": "gzip"})
                self.assertEqual(zr.status, 200)
                self.assertEqual(zr.getheader("Content-Encoding"), "gzip")
                self.assertEqual(gzip.decompress(zbody), fixture(path))
                pr, pbody = self.request("GET", "/" + path)
                self.assertEqual(pr.status, 200)
                self.assertIsNone(pr.getheader("Content-Encoding"))
                self.assertEqual(int(pr.getheader("Content-Length")), len(fixture(path)))
                self.assertEqual(pbody, fixture(path))

    def test_conditional_requests(self):
        r, _ = self.request("GET", "/")
        etag, modified = r.getheader("Etag"), r.getheader("Last-Modified")
        self.assertEqual(len(etag), 64)
        self.assertEqual(modified, "Tue, 13 Jul 2021 15:19:29 GMT")
        r, body = self.request("GET", "/", {"If-None-Match": etag})
        self.assertEqual((r.status, body, r.getheader("Etag")), (304, b"", None))
        r, body = self.request("GET", "/", {"If-Modified-Since": modified})
        self.assertEqual((r.status, body, r.getheader("Etag")), (304, b"", etag))

    def test_routes_on_one_kept_alive_connection(self):
        c = http.client.HTTPConnection("localhost", self.port, timeout=10)
        r, body = self.request("GET", "/static/../index.html", conn=c)
        self.assertEqual((r.status, r.getheader("Location")), (301, "/index.html"))
        r, live = self.request("GET", "/live", conn=c)
        self.assertEqual((r.status, live), (200, fixture("index.html")))
        page = f"http://localhost:{self.port}"
        r, body = self.request("GET", "/devices", {"Origin": page}, conn=c)
        self.assertEqual((r.status, body, r.getheader("Access-Control-Allow-Origin")), (200, b"{}", page))
        r, body = self.request("HEAD", "/robots.txt", conn=c)
        self.assertEqual((r.status, body, r.getheader("Content-Length")), (200, b"", "67"))
        r, body = self.request("GET", "/devices/", conn=c)
        self.assertEqual((r.status, body), (404, b"404 page not found\n"))
        c.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

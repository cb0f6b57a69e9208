"""The real program with simulated modules and --metrics, scraped every second by a real Prometheus
server on loopback (its own configuration and storage in a temporary folder): every value a query
returns is one the program printed, each module's state is there, a module that is pulled out
leaves its values, and promtool finds nothing to complain about in what the program serves.

    /usr/bin/python3 e2e_prometheus.py <tervano binary>
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

BINARY = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TERVANO_BIN")
PROMETHEUS = "/usr/bin/prometheus"
PROMTOOL = "/usr/bin/promtool"
LEAVES_AFTER = 20  # seconds: module 6000 is pulled out then

SCENARIO = f"""
device serial=4711 name="Thermo-Hygro" conversion=100ms pause=100ms
  channel name="Temperature" unit="°C" fmt=%0.2f value=sine(20, 5, 30)
  channel name="Humidity" unit="%" fmt=%0.1f value=walk(45, 0.5, 20, 80)
device serial=5150 name="Power Meter" conversion=100ms pause=100ms
  channel name="Voltage" unit="V" fmt=%0.3f value=sine(12, 0.5, 20)
  channel name="Current" unit="A" fmt=%0.3f value=ramp(0, 2, 25)
  channel name="Power" unit="W" fmt=%0.2f value=noise(24, 2)
  channel name="Pressure" unit="hPa" fmt=%0.1f value=walk(1013, 0.2, 990, 1030)
device serial=6000 name="Leaving \\"probe\\"" conversion=100ms pause=100ms
  channel name="Temp\\nerature" unit="°C" fmt=%0.2f value=const(-18.25)
at {LEAVES_AFTER}s unplug 6000
"""

# (serial, channel number) -> the metric it is shown under and what turns a query's value back
# into the text standard output printed.
CHANNELS = {
    (4711, 1): ("tervano_temperature_celsius", lambda v: "%.2f" % v),
    (4711, 2): ("tervano_relative_humidity_ratio", lambda v: "%.1f" % (v * 100)),
    (5150, 1): ("tervano_voltage_volts", lambda v: "%.3f" % v),
    (5150, 2): ("tervano_current_amperes", lambda v: "%.3f" % v),
    (5150, 3): ("tervano_power_watts", lambda v: "%.2f" % v),
    (5150, 4): ("tervano_channel_value", lambda v: "%.1f" % v),
}


class Prometheus:
    """A Prometheus server on a free loopback port that scrapes `target` every second."""

    def __init__(self, target, folder):
        self.port = harness.free_port()
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: tervano\n    static_configs:\n"
                    f"      - targets: ['{target}']\n")
        self.log = open(os.path.join(folder, "prometheus.log"), "w+")
        self.proc = subprocess.Popen(
            [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={os.path.join(folder, 'data')}",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT)
        harness.wait_until("Prometheus ready", self._ready, timeout=60)

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"prometheus ended: {self.log_text()}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as r:
            body = json.load(r)
        assert body["status"] == "success", body
        return body["data"]

    def query(self, expr):
        """{frozenset of labels: value} of an instant query."""
        return {frozenset((k, v) for k, v in s["metric"].items() if k not in ("job", "instance")):
                float(s["value"][1]) for s in self.api("query", query=expr)["result"]}

    def log_text(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.log.close()


class ScrapedByPrometheus(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tervano-prometheus-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.metrics = f"127.0.0.1:{harness.free_port()}"
        self.prometheus = Prometheus(self.metrics, self.dir)
        self.addCleanup(self.prometheus.stop)
        scenario = harness.scenario(SCENARIO)
        self.addCleanup(os.unlink, scenario)
        self.program = harness.Program(BINARY, "--no-browser", f"--simulate={scenario}", "--metrics", self.metrics,
                                       env={"DISPLAY": None, "WAYLAND_DISPLAY": None})
        self.addCleanup(self.program.kill)

    def printed(self, serial, number):
        """Every text standard output printed for that channel of that module."""
        texts, current = set(), None
        for line in self.program.stdout.splitlines():
            if m := re.match(r"^SIM .* / (\d+) \(\d+\): $", line):
                current, index = int(m.group(1)), 0
            elif current is not None and line.startswith("- "):
                index += 1
                if current == serial and index == number:
                    texts.add(line.rsplit(" ", 2)[-2])
        return texts

    def test_prometheus_reads_every_value_and_module_state(self):
        prom = self.prometheus
        harness.wait_until("a scrape with every module",
                           lambda: len(prom.query("tervano_module_present == 1")) == 3, timeout=30)
        targets = prom.api("targets")["activeTargets"]
        self.assertEqual([(t["health"], t["lastError"]) for t in targets], [("up", "")])

        for (serial, number), (metric, text_of) in CHANNELS.items():
            with self.subTest(serial=serial, channel=number):
                found = prom.query(f'{metric}{{serial="{serial}",channel="{number}"}}')
                self.assertEqual(len(found), 1, found)
                [(labels, value)] = found.items()
                labels = dict(labels)
                self.assertEqual(labels["__name__"], metric)
                self.assertTrue(labels["name"] and "unit" in labels, labels)
                # The value is one the program printed for that channel (the scrape came after it).
                self.assertIn(text_of(value), self.printed(serial, number))

        for serial in (4711, 5150, 6000):
            self.assertGreater(prom.query(f'tervano_module_readings_total{{serial="{serial}"}}')
                               .popitem()[1], 0)
            self.assertEqual(prom.query(f'tervano_module_reading_failures_total{{serial="{serial}"}}')
                             .popitem()[1], 0)
            stamp = prom.query(f'tervano_module_last_reading_timestamp_seconds{{serial="{serial}"}}').popitem()[1]
            self.assertLess(abs(stamp - time.time()), 60)
        [(info, _)] = prom.query('tervano_module_info{serial="6000"}').items()
        self.assertEqual(dict(info)["name"], 'SIM Leaving "probe"')
        leaving = prom.query('tervano_temperature_celsius{serial="6000"}')
        self.assertEqual([dict(k)["name"] for k in leaving], ["Temp\nerature"])
        self.assertEqual(list(leaving.values()), [-18.25])
        self.assertEqual(prom.query("tervano_build_info").popitem()[1], 1)
        self.assertEqual(prom.query("tervano_browsers_connected").popitem()[1], 0)

        # What the program serves passes promtool as it is.
        with urllib.request.urlopen(f"http://{self.metrics}/metrics", timeout=10) as r:
            self.assertEqual(r.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
            text = r.read()
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, timeout=60)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, b""))

        # Pulled out: its values leave at the next scrape, the module stays with present 0.
        harness.wait_until("module 6000 gone", lambda: prom.query('tervano_module_present{serial="6000"} == 0'),
                           timeout=LEAVES_AFTER + 30)
        self.assertEqual(prom.query('{serial="6000",channel!=""}'), {})
        self.assertEqual(len(prom.query('tervano_temperature_celsius{serial="4711"}')), 1)
        self.assertNotIn("tervano", prom.log_text())
        self.assertEqual(self.program.sanitizer_reports(), [])
        self.assertEqual(self.program.interrupt(timeout=15), 0)


if __name__ == "__main__":
    if not BINARY:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)

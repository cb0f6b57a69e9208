"""The browser application in real Chromium against the real binary with simulated devices.

    test_webui_browser.py [SCRIPT [SIMULATE]]   SCRIPT in webui/e2e (default run.mjs), SIMULATE the
                                                program's --simulate value (default 2)

history.mjs runs against a program started with --record on a generated recording of 30 days
(webui/e2e/write-recording.mjs), which the program goes on writing while the page looks at it;
alarms.mjs against one started with the rule its scenario (webui/e2e/alarm-scenario.txt) crosses.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)

here = os.path.dirname(os.path.abspath(__file__))
binary = os.environ["TERVANO_BIN"]
work = os.environ["TERVANO_WEBUI_WORK"]  # the web build's copy with its node_modules
script = sys.argv[1] if len(sys.argv) > 1 else "run.mjs"
simulate = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else "2"
artifacts = os.environ.get("ARTIFACT_DIR", os.path.join(os.path.dirname(binary), "test-artifacts", "webui"))

# Each script gets a copy of the browser tests of its own beside the web build's sources (they
# import them as ../src), so that tests of different scripts can run at once.
tests_dir = "e2e-" + os.path.splitext(script)[0]
shutil.rmtree(os.path.join(work, tests_dir), ignore_errors=True)
shutil.copytree(os.path.join(here, "..", "..", "webui", "e2e"), os.path.join(work, tests_dir),
                ignore=shutil.ignore_patterns("artifacts"))
state = tempfile.mkdtemp(prefix="tervano-webui-")
launcher = [sys.executable, os.path.join(here, "webui_launcher.py")]
extra = []
env = dict(os.environ, ARTIFACT_DIR=artifacts)
if script == "history.mjs":
    recording = os.path.join(state, "recording")
    subprocess.run(["node", f"{tests_dir}/write-recording.mjs", recording], cwd=work, check=True)
    extra = ["--record", recording]
    env["HISTORY_RECORDING"] = os.path.join(state, "recording.json")
elif script == "alarms.mjs":
    extra = ["--alarm", "Temperature>30,hysteresis=0.5"]
start = launcher + ["start", state, binary, simulate] + extra
url = subprocess.run(start, check=True, capture_output=True, text=True).stdout.strip()
env.update(TERVANO_URL=url, TERVANO_STOP_CMD=" ".join(launcher + ["stop", state]), TERVANO_START_CMD=" ".join(start))
try:
    status = subprocess.run(["node", f"{tests_dir}/{script}"], cwd=work, env=env).returncode
finally:
    subprocess.run(launcher + ["stop", state])
    shutil.rmtree(os.path.join(state, "recording"), ignore_errors=True)
    with open(os.path.join(state, "tervano.log"), encoding="utf-8", errors="replace") as f:
        log = f.read()
    if harness.SANITIZER.search(log):
        sys.stderr.write(log[-5000:])
        status = 1
print(f"screenshots in {artifacts}")
sys.exit(status)

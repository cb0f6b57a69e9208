"""The browser application in real Chromium against the real binary with simulated devices."""
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
binary = os.environ["TERVANO_BIN"]
work = os.environ["TERVANO_WEBUI_WORK"]  # the web build's copy with its node_modules
artifacts = os.environ.get("ARTIFACT_DIR", os.path.join(os.path.dirname(binary), "test-artifacts", "webui"))

shutil.rmtree(os.path.join(work, "e2e"), ignore_errors=True)
shutil.copytree(os.path.join(here, "..", "..", "webui", "e2e"), os.path.join(work, "e2e"),
                ignore=shutil.ignore_patterns("artifacts"))
state = tempfile.mkdtemp(prefix="tervano-webui-")
launcher = [sys.executable, os.path.join(here, "webui_launcher.py")]
url = subprocess.run(launcher + ["start", state, binary], check=True, capture_output=True, text=True).stdout.strip()
env = dict(os.environ, TERVANO_URL=url, ARTIFACT_DIR=artifacts,
           TERVANO_STOP_CMD=" ".join(launcher + ["stop", state]),
           TERVANO_START_CMD=" ".join(launcher + ["start", state, binary]))
try:
    status = subprocess.run(["node", "e2e/run.mjs"], cwd=work, env=env).returncode
finally:
    subprocess.run(launcher + ["stop", state])
    with open(os.path.join(state, "tervano.log"), encoding="utf-8", errors="replace") as f:
        log = f.read()
    if "AddressSanitizer" in log or "runtime error" in log:
        sys.stderr.write(log[-5000:])
        status = 1
print(f"screenshots in {artifacts}")
sys.exit(status)

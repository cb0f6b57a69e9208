"""The unit of the user's service manager as the build configures it: the manager's own checker
accepts it, it asks for what the program gives (readiness, a watchdog, restarts), and its command
line gives the program the recording folder XDG_DATA_HOME names and the options of TERVANO_OPTIONS
word for word.

    /usr/bin/python3 service_unit_test.py <configured tervano.service> <manual page tervano.1>
"""
import configparser
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

UNIT = sys.argv[1] if len(sys.argv) > 2 else None
MANUAL = sys.argv[2] if len(sys.argv) > 2 else None


def verify(unit, man_dir):
    """systemd-analyze's verdict on `unit`: (status, what it printed). It follows the unit's
    Documentation= to the manual page, looked up in `man_dir` (a folder with man1/)."""
    with tempfile.TemporaryDirectory() as runtime:
        # The checker wants a user's runtime folder; it needs no running manager.
        out = subprocess.run(["systemd-analyze", "--user", "verify", unit], capture_output=True, text=True,
                             env=dict(os.environ, XDG_RUNTIME_DIR=runtime, MANPATH=man_dir), timeout=60)
    return out.returncode, out.stdout + out.stderr


def unit_sections(path):
    parser = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",))
    parser.optionxform = str  # keys keep their case
    with open(path) as f:
        parser.read_string(f.read())
    return parser


def systemd_words(command, env):
    """The words of an ExecStart= as the service manager makes them: split at blanks with quotes
    respected, a lone $NAME replaced by the words of its value (quotes respected again), and $$
    written as $."""
    words = []
    for word in shlex.split(command, posix=True):
        if word.startswith("$") and not word.startswith("$$") and word[1:].isidentifier():
            words += shlex.split(env.get(word[1:], ""), posix=True)
        else:
            words.append(word.replace("$$", "$"))
    return words


class ServiceUnit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unit = unit_sections(UNIT)
        cls.exec_start = cls.unit["Service"]["ExecStart"]

    def test_the_service_manager_accepts_the_unit(self):
        if shutil.which("systemd-analyze") is None:
            self.fail("systemd-analyze is missing (scripts/install-deps installs systemd)")
        with tempfile.TemporaryDirectory() as man_dir:
            os.mkdir(os.path.join(man_dir, "man1"))
            os.symlink(os.path.abspath(MANUAL), os.path.join(man_dir, "man1", "tervano.1"))
            self.assertEqual(verify(UNIT, man_dir), (0, ""))
            # The checker does look: a unit with a mistake is refused.
            broken = os.path.join(man_dir, "tervano.service")
            with open(UNIT) as f, open(broken, "w") as out:
                out.write(f.read().replace("Type=notify", "Type=notified"))
            self.assertNotEqual(verify(broken, man_dir)[1], "")

    def test_the_unit_asks_for_readiness_a_watchdog_and_restarts(self):
        service = self.unit["Service"]
        self.assertEqual(service["Type"], "notify")
        self.assertEqual(service["Restart"], "on-failure")
        self.assertTrue(service["WatchdogSec"].endswith("s") and int(service["WatchdogSec"][:-1]) >= 10)
        self.assertEqual(self.unit["Install"]["WantedBy"], "default.target")
        self.assertIn("--no-browser", self.exec_start)

    def run_exec_start(self, env):
        """The program's arguments when the manager starts the unit with `env`; a stand-in program
        in place of the installed one writes them down."""
        with tempfile.TemporaryDirectory() as folder:
            standin = os.path.join(folder, "tervano")
            record = os.path.join(folder, "args")
            with open(standin, "w") as f:
                f.write(f'#!/bin/sh\nfor a in "$@"; do printf "%s\\0" "$a"; done > {record}\n')
            os.chmod(standin, 0o755)
            environment = {"PATH": "/usr/bin:/bin", "TERVANO_OPTIONS": ""}
            environment.update(env)
            words = systemd_words(self.exec_start, environment)
            script = [w for w in words if w.startswith("exec ")]
            # The shell becomes the program, which stays the process the manager watches.
            self.assertEqual(len(script), 1, words)
            installed = script[0].split()[1]
            words = [w.replace(installed, standin) for w in words]
            subprocess.run(words, env={k: v for k, v in environment.items() if v is not None}, check=True,
                           timeout=30)
            with open(record) as f:
                return f.read().split("\0")[:-1]

    def test_the_recording_goes_where_xdg_data_home_says_and_options_pass_word_for_word(self):
        cases = [
            ({"HOME": "/home/ann"}, ["--no-browser", "--record", "/home/ann/.local/share/tervano"]),
            ({"HOME": "/home/ann", "XDG_DATA_HOME": "/data/ann"}, ["--no-browser", "--record", "/data/ann/tervano"]),
            ({"HOME": "/home/ann b"}, ["--no-browser", "--record", "/home/ann b/.local/share/tervano"]),
            ({"HOME": "/home/ann",
              "TERVANO_OPTIONS": "--mqtt --broker tcp://broker.lan:1883 --alarm 'Board temp>30,for=1m' "
                                 "--record \"/srv/lab data\" --metrics 0.0.0.0:9101"},
             ["--no-browser", "--record", "/home/ann/.local/share/tervano", "--mqtt", "--broker",
              "tcp://broker.lan:1883", "--alarm", "Board temp>30,for=1m", "--record", "/srv/lab data",
              "--metrics", "0.0.0.0:9101"]),
            ({"HOME": "/home/ann", "TERVANO_OPTIONS": "'$(touch /tmp/x)' ; `id`"},
             ["--no-browser", "--record", "/home/ann/.local/share/tervano", "$(touch /tmp/x)", ";", "`id`"]),
        ]
        for env, args in cases:
            with self.subTest(env=env):
                self.assertEqual(self.run_exec_start(env), args)


if __name__ == "__main__":
    if UNIT is None:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)

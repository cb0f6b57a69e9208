#!/usr/bin/python3
"""The tray as a process: its menu as the desktop sees it over D-Bus, clicks, Quit, and life without a
desktop. Run on a virtual X server with a private session bus:

    xvfb-run -a dbus-run-session -- /usr/bin/python3 tray_test.py <tray_harness> <tervano.ico> <artifacts dir>

The process under test serves "localhost:12345". A stand-in "xdg-open" first on PATH records its
arguments. The menu dump and the indicator's properties are saved in the artifacts directory.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402  (tests/support, put on the path above)
from harness import DEADLINE, wait_until  # noqa: E402

HARNESS = ICON_FILE = ARTIFACTS = None
ADDRESS = "localhost:12345"
BURST = 12  # clicks sent at once
INDICATOR_PATH = "/org/ayatana/NotificationItem/tervano"
MENU_PATH = INDICATOR_PATH + "/Menu"

STAND_IN_OPENER = """#!/bin/sh
printf '%s\\n' "$*" >> "$(dirname "$0")/../opened"
"""


def gdbus(dest, path, method, *args):
    """Calls a method on the session bus; returns (ok, text of the reply or of the error)."""
    cmd = ["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method, "--", *args]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=DEADLINE)
    return r.returncode == 0, (r.stdout if r.returncode == 0 else r.stderr).strip()


def bus_names_of(pid):
    """The unique bus names whose connection belongs to process `pid`."""
    ok, names = gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")
    assert ok, names
    mine = []
    for name in re.findall(r"'(:[0-9.]+)'", names):
        ok, reply = gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        if ok and re.fullmatch(r"\(uint32 (\d+),\)", reply).group(1) == str(pid):
            mine.append(name)
    return mine


def parse_layout(text):
    """The items of a com.canonical.dbusmenu layout as (id, {property: value}), top to bottom."""
    items = []
    for item_id, props in re.findall(r"<\((\d+), \{(.*?)\}, @av \[\]\)>", text):
        values = {}
        for key, value in re.findall(r"'([^']+)': <('(?:[^'\\]|\\.)*'|[^>]*)>", props):
            values[key] = value[1:-1] if value.startswith("'") else {"true": True, "false": False}.get(value, value)
        items.append((int(item_id), values))
    return items


def children_of(pid):
    """{child pid: state letter} of the processes whose parent is `pid`."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[1] == str(pid):
            found[int(entry)] = fields[0]
    return found


class Tray(harness.Program):
    """The process under test, with its standard output and error collected line by line."""

    def __init__(self, env, *args):
        super().__init__(HARNESS, *args, env=env)

    def wait_line(self, pattern):
        return wait_until(f"a line {pattern!r} (got {self.stdout!r})", lambda: self.lines(pattern))


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tray-test-")
        self.tmp = os.path.join(self.dir, "tmp")  # the tray's temporary directory
        os.mkdir(self.tmp)
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(STAND_IN_OPENER)
        os.chmod(opener, 0o755)
        self.opened = os.path.join(self.dir, "opened")
        self.env = {"PATH": bin_dir + ":" + os.environ["PATH"], "TMPDIR": self.tmp, "NO_AT_BRIDGE": "1"}

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def icon_files(self):
        return sorted(os.listdir(self.tmp))

    def opened_urls(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().splitlines()

    def start_with_menu(self, *args):
        """Starts the tray and waits until its menu is complete on the bus; returns (tray, bus name, items)."""
        tray = Tray(self.env, *args)
        tray.wait_line(r"^on ready$")

        def menu():
            for name in bus_names_of(tray.proc.pid):
                ok, layout = gdbus(name, MENU_PATH, "com.canonical.dbusmenu.GetLayout", "0", "-1", "@as []")
                if ok and "'Quit'" in layout:
                    return name, layout
            return None

        name, layout = wait_until("the tray menu on the session bus", menu)
        return tray, name, layout

    def click(self, name, item_id):
        return gdbus(name, MENU_PATH, "com.canonical.dbusmenu.Event", str(item_id), "clicked", "<0>", "0")

    def test_menu_title_and_icon_as_exported(self):
        tray, name, layout = self.start_with_menu()
        _, properties = gdbus(name, INDICATOR_PATH, "org.freedesktop.DBus.Properties.GetAll",
                              "org.kde.StatusNotifierItem")
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, "menu-layout.txt"), "w") as f:
            f.write(f"GetLayout {MENU_PATH}:\n{layout}\n\nGetAll {INDICATOR_PATH}:\n{properties}\n")

        items = [(props.get("type") == "separator" and "separator" or props.get("label"),
                  props.get("visible", True)) for _, props in parse_layout(layout)]
        self.assertEqual(items, [("Open Browser", True), ("Toggle Log Window", False), ("separator", True),
                                 ("Quit", True)])

        self.assertIn("'Title': <'KVO Tervano'>", properties)
        self.assertIn("'Status': <'Active'>", properties)
        self.assertIn("'IconAccessibleDesc': <'KVO Tervano'>", properties)
        icon_path = re.search(r"'IconName': <'([^']*)'>", properties).group(1)
        self.assertRegex(icon_path, "^" + re.escape(self.tmp) + r"/tervano-icon-\w{6}\.png$")
        with open(ICON_FILE, "rb") as f:
            ico = f.read()
        with open(icon_path, "rb") as f:
            self.assertEqual(f.read(), ico[22:], "the icon file holds the PNG of the built-in ICO")

        tray.proc.send_signal(signal.SIGINT)
        self.assertEqual(tray.finish(), 0)

    def test_clicks_open_the_page_and_quit_ends_the_tray_once(self):
        tray, name, layout = self.start_with_menu("--linger-ms", "1500")
        ids = {props.get("label"): item_id for item_id, props in parse_layout(layout)}

        self.assertTrue(self.click(name, ids["Toggle Log Window"])[0])
        self.assertTrue(self.click(name, ids["Open Browser"])[0])
        wait_until("the stand-in opener", self.opened_urls)
        self.assertEqual(self.opened_urls(), ["http://" + ADDRESS])
        # The opener has ended; its parent must have reaped it.
        wait_until("the opener reaped (children: %s)" % children_of(tray.proc.pid),
                   lambda: not children_of(tray.proc.pid))
        self.assertEqual(len(self.icon_files()), 1)

        # Two Quit clicks back to back: the second finds the menu gone or the tray already quit.
        self.assertTrue(self.click(name, ids["Quit"])[0])
        self.click(name, ids["Quit"])
        tray.wait_line(r"^interrupt 2$")
        tray.wait_line(r"^tray ended$")
        # Still running (lingering), yet the indicator has left the bus and its icon file is gone.
        self.assertIsNone(tray.proc.poll())
        ok, reply = gdbus(name, MENU_PATH, "com.canonical.dbusmenu.GetLayout", "0", "-1", "@as []")
        self.assertFalse(ok, reply)
        ok, reply = gdbus(name, INDICATOR_PATH, "org.freedesktop.DBus.Properties.GetAll",
                          "org.kde.StatusNotifierItem")
        self.assertFalse(ok, reply)
        self.assertEqual(self.icon_files(), [])

        self.assertEqual(tray.finish(), 0)
        self.assertEqual(len(tray.lines(r"^tray ended$")), 1)
        self.assertEqual(len(tray.lines(r"level=debug msg=\"tray: Open Browser\"")), 1)
        self.assertEqual(self.opened_urls(), ["http://" + ADDRESS], "Toggle Log Window opened nothing")
        self.assertEqual([l for l in tray.stderr.splitlines() if "CRITICAL" in l or "WARNING" in l], [])

    def test_a_burst_of_clicks_loses_none_and_quit_still_ends_the_tray(self):
        tray, name, layout = self.start_with_menu("--linger-ms", "1500")
        ids = {props.get("label"): item_id for item_id, props in parse_layout(layout)}
        # Clicks faster than the click loop starts openers: each must still be taken.
        clicks = [subprocess.Popen(["gdbus", "call", "--session", "--dest", name, "--object-path", MENU_PATH,
                                    "--method", "com.canonical.dbusmenu.Event", str(ids["Open Browser"]),
                                    "clicked", "<0>", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                  for _ in range(BURST)]
        for c in clicks:
            self.assertEqual(c.wait(DEADLINE), 0)
        self.assertTrue(self.click(name, ids["Quit"])[0])
        tray.wait_line(r"^tray ended$")
        self.assertEqual(tray.finish(), 0)
        self.assertEqual(len(tray.lines(r"level=debug msg=\"tray: Open Browser\"")), BURST, tray.stdout)
        self.assertEqual(tray.lines(r"dropped"), [])
        wait_until("every opener", lambda: len(self.opened_urls()) == BURST)

    def test_interrupt_signal_while_the_tray_runs(self):
        tray, _, _ = self.start_with_menu("--remove-icon-at-exit")
        tray.proc.send_signal(signal.SIGINT)
        self.assertEqual(tray.finish(), 0)
        self.assertEqual(tray.lines(r"^interrupt"), ["interrupt 2"])
        self.assertEqual(tray.lines(r"^tray ended$"), [], "an interrupt does not quit the tray")
        self.assertEqual(self.icon_files(), [])
        self.assertEqual(self.opened_urls(), [])

    def test_without_a_desktop_one_warning_and_serving_goes_on(self):
        no_display = dict(self.env, DISPLAY=None, WAYLAND_DISPLAY=None,
                          DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.dir, "no-bus"))
        no_bus = dict(no_display, DISPLAY=os.environ["DISPLAY"])
        for case, env, reason in (("no display", no_display, "no display"),
                                  ("display without a session bus", no_bus, "no session bus")):
            with self.subTest(case):
                tray = Tray(env)
                tray.wait_line(r"^tray ended$")
                self.assertIsNone(tray.proc.poll(), "the main flow goes on without a tray")
                tray.proc.send_signal(signal.SIGINT)
                self.assertEqual(tray.finish(), 0)
                warnings = tray.lines(r"level=(warning|error)")
                self.assertEqual(len(warnings), 1, tray.stdout)
                self.assertRegex(warnings[0], r"level=warning msg=\"no desktop \(" + reason +
                                 r".*\): running without a tray icon\"")
                self.assertEqual(tray.lines(r"^on ready$"), [])
                self.assertEqual(tray.lines(r"^interrupt"), ["interrupt 2"])
                self.assertEqual(self.icon_files(), [])


if __name__ == "__main__":
    HARNESS, ICON_FILE, ARTIFACTS = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)

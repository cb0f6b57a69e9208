#!/usr/bin/python3
"""The real program's browser launch and tray, on a virtual X server with a private session bus:

    xvfb-run -a dbus-run-session -- /usr/bin/python3 program_tray_test.py <tervano>
"""
import os
import re
import signal
import sys
import unittest

import tray_test
from tray_test import INDICATOR_PATH, TrayTest, gdbus, parse_layout, wait_until


class ProgramTray(unittest.TestCase):
    # The harness tests' fixture: a stand-in opener first on PATH, a private temporary directory.
    setUp = TrayTest.setUp
    tearDown = TrayTest.tearDown
    icon_files = TrayTest.icon_files
    opened_urls = TrayTest.opened_urls
    start_with_menu = TrayTest.start_with_menu
    click = TrayTest.click

    def quit_item(self, layout):
        return next(i for i, props in parse_layout(layout) if props.get("label") == "Quit")

    def test_browser_opened_once_at_start_and_quit_ends_in_order(self):
        tray, name, layout = self.start_with_menu("-vv", "--simulate=1")
        addr = tray.address()
        wait_until("the browser launch", self.opened_urls)
        ok, reply = self.click(name, self.quit_item(layout))
        self.assertTrue(ok, reply)
        self.assertEqual(tray.finish(), 0)
        self.assertEqual(self.opened_urls(), [f"http://{addr}"])
        out = tray.stdout
        # Quit interrupts the main flow, which stops the hot-plug listener before the process ends.
        self.assertIn('msg="listener stopped"', out)
        self.assertEqual(self.icon_files(), [])

    def labels(self, layout):
        return [props.get("label") for _, props in parse_layout(layout) if props.get("visible", True)
                and props.get("type") != "separator"]

    def test_no_browser_opens_nothing_until_asked(self):
        tray, name, layout = self.start_with_menu("-vv", "--no-browser")
        addr = tray.address()
        self.assertEqual(self.labels(layout), ["Open Browser", "Quit"], "no recordings folder without --record")
        open_item = next(i for i, props in parse_layout(layout) if props.get("label") == "Open Browser")
        self.assertEqual(self.opened_urls(), [])
        ok, reply = self.click(name, open_item)
        self.assertTrue(ok, reply)
        wait_until("the page opened from the tray", self.opened_urls)
        self.assertEqual(self.opened_urls(), [f"http://{addr}"])
        self.click(name, self.quit_item(layout))
        self.assertEqual(tray.finish(), 0)

    def test_recordings_folder_item_while_recording(self):
        # A relative folder: the opener gets the absolute path, whatever its working directory.
        folder = os.path.join(self.dir, "recordings")
        relative = os.path.relpath(folder)
        tray, name, layout = self.start_with_menu("--no-browser", "--record", relative)
        self.assertEqual(self.labels(layout), ["Open Browser", "Open Recordings Folder", "Quit"])
        item = next(i for i, props in parse_layout(layout) if props.get("label") == "Open Recordings Folder")
        ok, reply = self.click(name, item)
        self.assertTrue(ok, reply)
        wait_until("the folder opened from the tray", self.opened_urls)
        self.assertEqual(self.opened_urls(), [os.path.realpath(folder)])
        self.click(name, self.quit_item(layout))
        self.assertEqual(tray.finish(), 0)

    def test_shutdown_signals_end_in_order_and_leave_no_icon_file(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                tray, _, _ = self.start_with_menu("-vv", "--no-browser")
                wait_until("the icon file", self.icon_files)
                tray.proc.send_signal(sig)
                self.assertEqual(tray.finish(), 0)
                self.assertIn('msg="listener stopped"', tray.stdout)
                self.assertEqual(self.icon_files(), [])

    def test_icon_in_the_standard_temporary_folder_when_tmpdir_is_missing(self):
        self.env["TMPDIR"] = os.path.join(self.dir, "missing")
        tray, name, layout = self.start_with_menu("--no-browser")

        def icon_path():
            _, properties = gdbus(name, INDICATOR_PATH, "org.freedesktop.DBus.Properties.GetAll",
                                  "org.kde.StatusNotifierItem")
            m = re.search(r"'IconName': <'(/tmp/tervano-icon-\w{6}\.png)'>", properties)
            return m and m.group(1)

        path = wait_until("the icon in /tmp", icon_path)
        self.assertTrue(os.path.isfile(path))
        self.click(name, self.quit_item(layout))
        self.assertEqual(tray.finish(), 0)
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    tray_test.HARNESS = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2, defaultTest="ProgramTray")

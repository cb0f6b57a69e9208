#!/usr/bin/python3
# A stand-in for the desktop's notification service (org.freedesktop.Notifications) on the bus in
# DBUS_SESSION_BUS_ADDRESS. Appends one line per Notify call to the file named by its argument:
#   app=<hex> replaces=<n> icon=<hex> summary=<hex> body=<hex> urgency=<n> timeout=<n> id=<n>
# (texts as UTF-8 in hex), and prints "ready" once it owns the name.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


def hexed(s):
    return str(s).encode("utf-8").hex()


class Service(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.last = 0

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        if replaces:
            nid = int(replaces)
        else:
            self.last += 1
            nid = self.last
        urgency = int(hints["urgency"]) if "urgency" in hints else -1
        with open(self.record, "a") as f:
            f.write("app=%s replaces=%d icon=%s summary=%s body=%s urgency=%d timeout=%d id=%d\n" % (
                hexed(app), int(replaces), hexed(icon), hexed(summary), hexed(body), urgency, int(timeout), nid))
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "tervano tests", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
service = Service(bus, sys.argv[1])
name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
print("ready", flush=True)
GLib.MainLoop().run()

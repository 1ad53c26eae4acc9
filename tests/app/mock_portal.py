#!/usr/bin/python3
"""A desktop portal's file chooser on the session bus, answering by script.

mock_portal.py RECORD ANSWER...
  chosen URI...   Response 0 with these URIs
  cancelled       Response 1
  failed          Response 2
  leave           exits without a Response once the call was answered
  from FILE       each call answers as FILE's words say then (one of the
                  above), so a long test can change the answer between calls
Each call's method and options go to RECORD as one JSON line. "ready" is
printed once the name is owned.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.UInt32, dbus.Int32)):
        return int(value)
    return str(value)


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass


class FileChooser(dbus.service.Object):
    def __init__(self, bus, record, answer, loop):
        super().__init__(bus, PATH)
        self.bus, self.record, self.answer, self.loop = bus, record, answer, loop

    def reply(self, method, options, sender):
        with open(self.record, "a") as out:
            out.write(json.dumps({"method": method, "options": plain(options)}) + "\n")
        token = str(options.get("handle_token", "t"))
        handle = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        answer = self.answer
        if answer[0] == "from":
            with open(answer[1]) as script:
                answer = script.read().split()
        kind = answer[0]
        if kind == "leave":
            GLib.timeout_add(100, self.loop.quit)
            return handle
        request = Request(self.bus, handle)
        if kind == "chosen":
            code, results = 0, {"uris": dbus.Array(answer[1:], signature="s")}
        else:
            code, results = (1 if kind == "cancelled" else 2), {}
        GLib.timeout_add(50, lambda: request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv")))
        return handle

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        return self.reply("OpenFile", options, sender)

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def SaveFile(self, parent, title, options, sender=None):
        return self.reply("SaveFile", options, sender)


def main():
    DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()
    bus = dbus.SessionBus()
    name = dbus.service.BusName(BUS_NAME, bus)
    FileChooser(bus, sys.argv[1], sys.argv[2:], loop)
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()

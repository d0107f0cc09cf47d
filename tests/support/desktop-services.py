#!/usr/bin/python3
"""Stand-ins for a desktop's notification and screen-saver services.

Run on a test's own session bus. Every call is written to the log, one JSON
object a line, before it is answered. With --defer, answers wait until
org.orlumen.TestDesktop.AnswerDeferred is called on /Control.
Prints "ready" once its names are on the bus.
"""
import argparse
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Recorder:
    def __init__(self, path, defer):
        self.log = open(path, "a", encoding="utf-8")
        self.defer = defer
        self.deferred = []

    def record(self, **entry):
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()

    def answer(self, reply):
        if self.defer:
            self.deferred.append(reply)
        else:
            reply()

    def answer_deferred(self):
        replies, self.deferred = self.deferred, []
        for reply in replies:
            reply()
        return len(replies)


class Notifications(dbus.service.Object):
    INTERFACE = "org.freedesktop.Notifications"

    def __init__(self, bus, recorder, markup):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.recorder = recorder
        self.markup = markup
        self.last_id = 0

    @dbus.service.method(INTERFACE, in_signature="", out_signature="as",
                         async_callbacks=("reply", "error"))
    def GetCapabilities(self, reply, error):
        self.recorder.record(method="GetCapabilities")
        caps = ["body", "body-markup"] if self.markup else ["body"]
        self.recorder.answer(lambda: reply(dbus.Array(caps, signature="s")))

    @dbus.service.method(INTERFACE, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints,
               expire_timeout, reply, error):
        self.last_id += 1
        this_id = self.last_id
        self.recorder.record(method="Notify", app_name=str(app_name),
                             replaces_id=int(replaces_id), app_icon=str(app_icon),
                             summary=str(summary), body=str(body),
                             actions=[str(a) for a in actions],
                             hints={str(k): str(v) for k, v in hints.items()},
                             expire_timeout=int(expire_timeout), id=this_id)
        self.recorder.answer(lambda: reply(dbus.UInt32(this_id)))

    @dbus.service.method(INTERFACE, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.recorder.record(method="CloseNotification", id=int(notification_id))

    @dbus.service.method(INTERFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("test-notifications", "Orlumen tests", "1", "1.2")


class ScreenSaver(dbus.service.Object):
    INTERFACE = "org.freedesktop.ScreenSaver"

    def __init__(self, bus, recorder):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")
        self.recorder = recorder
        self.last_cookie = 4000

    @dbus.service.method(INTERFACE, in_signature="ss", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Inhibit(self, application_name, reason, reply, error):
        self.last_cookie += 1
        cookie = self.last_cookie
        self.recorder.record(method="Inhibit", application=str(application_name),
                             reason=str(reason), cookie=cookie)
        self.recorder.answer(lambda: reply(dbus.UInt32(cookie)))

    @dbus.service.method(INTERFACE, in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        self.recorder.record(method="UnInhibit", cookie=int(cookie))


class Control(dbus.service.Object):
    def __init__(self, bus, recorder):
        super().__init__(bus, "/Control")
        self.recorder = recorder

    @dbus.service.method("org.orlumen.TestDesktop", in_signature="", out_signature="u")
    def AnswerDeferred(self):
        return dbus.UInt32(self.recorder.answer_deferred())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--markup", action="store_true",
                        help="say that notification bodies may hold markup")
    parser.add_argument("--defer", action="store_true",
                        help="hold every answer until AnswerDeferred")
    parser.add_argument("--only", choices=["notifications", "screensaver"],
                        help="offer one service only")
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    recorder = Recorder(args.log, args.defer)
    names = []
    objects = [Control(bus, recorder)]
    names.append(dbus.service.BusName("org.orlumen.TestDesktop", bus, do_not_queue=True))
    if args.only in (None, "notifications"):
        objects.append(Notifications(bus, recorder, args.markup))
        names.append(dbus.service.BusName("org.freedesktop.Notifications", bus,
                                          do_not_queue=True))
    if args.only in (None, "screensaver"):
        objects.append(ScreenSaver(bus, recorder))
        names.append(dbus.service.BusName("org.freedesktop.ScreenSaver", bus,
                                          do_not_queue=True))
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())

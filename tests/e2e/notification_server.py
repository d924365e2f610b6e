"""A desktop notification service for the tests: owns
org.freedesktop.Notifications on the session bus and writes each notification
as one JSON line (app name, summary, body, its desktop-entry hint and its
action keys) to the file it is given. SIGUSR1 clicks the latest notification
(its "default" action), as a user does.

  /usr/bin/python3 tests/e2e/notification_server.py OUT.jsonl [CAPABILITY,...]

The capabilities it announces are "body" unless given.
"""

import json
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


def main():
    out = open(sys.argv[1], "a", buffering=1)
    caps = sys.argv[2].split(",") if len(sys.argv) > 2 else ["body"]
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    counter = [0]
    bus = [None]

    def click():
        if bus[0] and counter[0]:
            bus[0].emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                               "ActionInvoked", GLib.Variant("(us)", (counter[0], "default")))
        return GLib.SOURCE_CONTINUE

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (caps,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("vt-test", "veltro", "1.0", "1.2")))
        elif method == "Notify":
            app_name, _replaces, _icon, summary, body, actions, hints = params.unpack()[:7]
            out.write(json.dumps({"app": app_name, "summary": summary, "body": body,
                                  "entry": hints.get("desktop-entry", ""), "actions": actions[::2]}) + "\n")
            counter[0] += 1
            bus[0] = connection
            invocation.return_value(GLib.Variant("(u)", (counter[0],)))
        else:
            invocation.return_value(None)

    def on_bus(connection, _name):
        connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call)

    def on_name(_connection, _name):
        print("notifications: ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda *_: sys.exit(1))
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 10, click)
    loop.run()


if __name__ == "__main__":
    main()

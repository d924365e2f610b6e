#!/usr/bin/python3
"""A desktop's side of the tray for the tests, on the session bus.

  status_notifier_watcher.py watch OUT.jsonl [--refuse]
      Owns org.kde.StatusNotifierWatcher, prints "watcher: ready" once it
      does, and writes one JSON line to OUT.jsonl for each item that
      registers ({"registered": <service>, "sender": <unique name>}) and for
      each that leaves the bus ({"unregistered": <service>}). With --refuse
      every registration is answered with an error ({"refused": <service>}).
      Ends on SIGTERM.

  status_notifier_watcher.py layout SERVICE
      Prints the item's menu as a panel reads it (the Menu property, then
      com.canonical.dbusmenu.GetLayout): a JSON list of the top-level entries,
      each {"id": <int>, ...their properties}.
"""

import json
import sys

from gi.repository import Gio, GLib

from bus_service import serve

WATCHER = "org.kde.StatusNotifierWatcher"
INTERFACE = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def watch(out_path, refuse):
    out = open(out_path, "a", buffering=1)
    items = {}  # service -> name watch id

    def on_call(connection, sender, _path, _interface, method, params, invocation):
        if method != "RegisterStatusNotifierItem":
            invocation.return_value(None)
            return
        (service,) = params.unpack()
        if refuse:
            out.write(json.dumps({"refused": service}) + "\n")
            invocation.return_dbus_error("org.kde.StatusNotifierWatcher.Error.Refused", "refused by the test")
            return
        # A path names an object of the sender; a name is watched by itself.
        name = sender if service.startswith("/") else service
        out.write(json.dumps({"registered": service, "sender": sender}) + "\n")
        invocation.return_value(None)
        connection.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", (service,)))
        if service in items:
            return

        def vanished(_connection, _name):
            Gio.bus_unwatch_name(items.pop(service))
            out.write(json.dumps({"unregistered": service}) + "\n")
            connection.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemUnregistered",
                                   GLib.Variant("(s)", (service,)))

        items[service] = Gio.bus_watch_name_on_connection(connection, name, Gio.BusNameWatcherFlags.NONE,
                                                          None, vanished)

    def on_property(_connection, _sender, _path, _interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", sorted(items))
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    serve(WATCHER, "/StatusNotifierWatcher", INTERFACE, "watcher", on_call, on_property)


def layout(service):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    (menu,) = bus.call_sync(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                            GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                            Gio.DBusCallFlags.NONE, 5000, None).unpack()
    _revision, (_root, _props, children) = bus.call_sync(
        service, menu, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])), None,
        Gio.DBusCallFlags.NONE, 5000, None).unpack()
    print(json.dumps([{"id": child[0], **child[1]} for child in children]))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "watch":
        watch(sys.argv[2], "--refuse" in sys.argv[3:])
    elif len(sys.argv) == 3 and sys.argv[1] == "layout":
        layout(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()

"""What the tests' desktop services on the session bus share: owning the
name, serving one interface at one path, saying "<who>: ready" once the name
is theirs, and running until SIGTERM. A service that cannot own its name ends
with 1.
"""

import signal
import sys

from gi.repository import Gio, GLib


def serve(name, path, interface_xml, who, on_call, on_property=None, on_signal=None):
    """Runs the service; on_signal(number) is called for each of the signals it names."""
    node = Gio.DBusNodeInfo.new_for_xml(interface_xml)

    def on_bus(connection, _name):
        connection.register_object(path, node.interfaces[0], on_call, on_property, None)

    def on_name(_connection, _name):
        print(f"{who}: ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                     lambda *_: sys.exit(1))
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    for number, handler in (on_signal or {}).items():
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, handler)
    loop.run()

"""A desktop file manager for the tests: owns org.freedesktop.FileManager1 on
the session bus and writes the URIs of each ShowItems call, one a line, to the
file it is given.

  /usr/bin/python3 tests/support/file_manager.py OUT
"""

import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""


def main():
    out = open(sys.argv[1], "a", buffering=1)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "ShowItems":
            for uri in params.unpack()[0]:
                out.write(uri + "\n")
        invocation.return_value(None)

    def on_bus(connection, _name):
        connection.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call)

    def on_name(_connection, _name):
        print("file manager: ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda *_: sys.exit(1))
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()

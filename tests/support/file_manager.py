"""A desktop file manager for the tests: owns org.freedesktop.FileManager1 on
the session bus and writes the URIs of each ShowItems call, one a line, to the
file it is given.

  /usr/bin/python3 tests/support/file_manager.py OUT
"""

import sys

from bus_service import serve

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

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "ShowItems":
            for uri in params.unpack()[0]:
                out.write(uri + "\n")
        invocation.return_value(None)

    serve("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", INTERFACE, "file manager", on_call)


if __name__ == "__main__":
    main()

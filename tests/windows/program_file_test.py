#!/usr/bin/env python3
"""What the Windows program file says about itself, read back from its PE
header and resources: its imports are resolved from System32 only, and its
version resource names the product, the company and the version.

Run by ctest (label windows) with VT_PROGRAM and VT_VERSION set.
"""

import os
import struct
import unittest

PROGRAM = os.environ["VT_PROGRAM"]
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
RT_VERSION = 16


class Pe:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        assert self.data[pe:pe + 4] == b"PE\0\0"
        count, optional_size = struct.unpack_from("<H", self.data, pe + 6)[0], struct.unpack_from(
            "<H", self.data, pe + 20)[0]
        self.optional = pe + 24
        table = self.optional + optional_size
        self.sections = [struct.unpack_from("<IIII", self.data, table + 40 * i + 8) for i in range(count)]

    def directory(self, index):
        """The bytes of a data directory entry (empty when it has none)."""
        rva, size = struct.unpack_from("<II", self.data, self.optional + 112 + 8 * index)
        for virtual_size, address, raw_size, raw in self.sections:
            if rva and address <= rva < address + min(virtual_size, raw_size):
                return self.data[raw + rva - address:raw + rva - address + size]
        return b""

    def rva_bytes(self, rva, size):
        for virtual_size, address, raw_size, raw in self.sections:
            if address <= rva < address + min(virtual_size, raw_size):
                return self.data[raw + rva - address:raw + rva - address + size]
        raise AssertionError(f"no section holds {rva:#x}")

    def resource(self, kind):
        """The first resource of a kind (its first name, its first language)."""
        tree = self.directory(2)
        offset = 0
        for wanted in (kind, None, None):
            named, ids = struct.unpack_from("<HH", tree, offset + 12)
            entries = [struct.unpack_from("<II", tree, offset + 16 + 8 * i) for i in range(named + ids)]
            found = [target for name, target in entries if wanted is None or name == wanted]
            if not found:
                return None
            offset = found[0] & 0x7FFFFFFF
        rva, size = struct.unpack_from("<II", tree, offset)
        return self.rva_bytes(rva, size)


def version_strings(block):
    """The StringFileInfo values of a VS_VERSIONINFO block, by name."""
    def children(data, start, end):
        while start + 6 <= end:
            length, value_length, kind = struct.unpack_from("<HHH", data, start)
            key_end = data.index(b"\0\0", start + 6)
            while (key_end - start) % 2:
                key_end = data.index(b"\0\0", key_end + 1)
            key = data[start + 6:key_end].decode("utf-16-le")
            value = (key_end + 2 + 3) & ~3
            value_size = value_length * 2 if kind == 1 else value_length
            yield key, data[value:value + value_size], (value + value_size + 3) & ~3, start + length
            start = (start + length + 3) & ~3

    [(root, _, body, end)] = list(children(block, 0, len(block)))
    assert root == "VS_VERSION_INFO"
    out = {}
    for key, _, start, stop in children(block, body, end):
        if key == "StringFileInfo":
            for _, _, table_start, table_end in children(block, start, stop):
                for name, value, _, _ in children(block, table_start, table_end):
                    out[name] = value.decode("utf-16-le").rstrip("\0")
    return out


class ProgramFile(unittest.TestCase):
    def test_its_imports_load_from_system32_only(self):
        load_config = Pe(PROGRAM).directory(10)
        self.assertGreaterEqual(len(load_config), 0x50, "a load configuration that holds DependentLoadFlags")
        self.assertEqual(struct.unpack_from("<I", load_config)[0], len(load_config), "its size field")
        self.assertEqual(struct.unpack_from("<H", load_config, 0x4E)[0], LOAD_LIBRARY_SEARCH_SYSTEM32)

    def test_its_version_resource_names_the_product(self):
        block = Pe(PROGRAM).resource(RT_VERSION)
        self.assertIsNotNone(block, "a version resource")
        strings = version_strings(block)
        version = os.environ["VT_VERSION"]
        self.assertEqual({name: strings.get(name) for name in (
            "ProductName", "FileDescription", "CompanyName", "OriginalFilename", "ProductVersion", "FileVersion")}, {
            "ProductName": "Veltro Tessera", "FileDescription": "Veltro Tessera", "CompanyName": "Veltro",
            "OriginalFilename": "veltro-tessera.exe", "ProductVersion": version, "FileVersion": version})


if __name__ == "__main__":
    unittest.main(verbosity=2)

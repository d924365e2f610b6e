"""The Debian package as `make package` builds it, taken apart with dpkg and
checked with the tools a distribution checks it with.

    VT_PACKAGE_DIR=DIR python3 test_package.py    # DIR holds exactly one .deb
"""

import json
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

ROOT = pathlib.Path(__file__).resolve().parents[2]
CONFIG = json.loads((ROOT / "src" / "app-config.json").read_text(encoding="utf-8"))
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def desktop_entry(path):
    values = {}
    group = None
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("["):
            group = line.strip("[]")
        elif group == "Desktop Entry" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            values[key.strip()] = value.strip()
    return values


def png_size(path):
    data = path.read_bytes()[:24]
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        debs = sorted(pathlib.Path(os.environ["VT_PACKAGE_DIR"]).glob("*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"expected one .deb in {os.environ['VT_PACKAGE_DIR']}, found {debs}")
        cls.deb = debs[0]
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="vt-package-test-"))
        cls.root = cls.scratch / "root"
        run("dpkg-deb", "-x", str(cls.deb), str(cls.root))
        run("dpkg-deb", "-e", str(cls.deb), str(cls.scratch / "control"))
        cls.control = {}
        for line in (cls.scratch / "control" / "control").read_text(encoding="utf-8").splitlines():
            if line and not line[0].isspace():
                key, value = line.split(":", 1)
                cls.control[key] = value.strip()
        cls.name = CONFIG["shortName"]
        cls.app_id = CONFIG["identifier"]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_control_fields_come_from_the_configuration(self):
        c = self.control
        self.assertEqual(c["Package"], self.name)
        self.assertEqual(c["Version"], CONFIG["version"].replace("-", "~"))
        self.assertEqual(c["Architecture"], run("dpkg", "--print-architecture").strip())
        self.assertEqual(self.deb.name, f"{c['Package']}_{c['Version']}_{c['Architecture']}.deb")
        self.assertEqual(c["Section"], "web")
        self.assertEqual(c["Priority"], "optional")
        self.assertRegex(c["Maintainer"], r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        # The project's page: where the release feed lives.
        endpoint = CONFIG["updater"]["endpoints"][0]
        self.assertTrue(endpoint.startswith(c["Homepage"] + "/releases/"), c["Homepage"])
        self.assertNotIn("Windows", c["Description"])

    def test_depends_lists_the_runtime_libraries_and_no_development_package(self):
        self.assertIn("Depends", self.control, "no dependencies: dpkg-shlibdeps did not run")
        depends = [d.strip().split()[0] for d in self.control["Depends"].replace("|", ",").split(",")]
        self.assertEqual([d for d in depends if d.endswith("-dev")], [])
        # Found by dpkg-shlibdeps from what the program links, not written by hand.
        for library in ["libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsodium23"]:
            with self.subTest(library=library):
                self.assertIn(library, depends)

    def test_no_maintainer_scripts(self):
        # Menu and icon caches are refreshed by Debian's triggers.
        self.assertEqual(sorted(p.name for p in (self.scratch / "control").iterdir()), ["control", "md5sums"])

    def test_holds_exactly_the_installed_files_owned_by_root(self):
        icons = [f"usr/share/icons/hicolor/{s}x{s}/apps/{self.name}.png" for s in ICON_SIZES]
        expected = sorted([
            f"usr/bin/{self.name}",
            f"usr/libexec/{self.name}/install-update",
            f"usr/share/polkit-1/actions/{self.app_id}.update.policy",
            f"usr/share/applications/{self.app_id}.desktop",
            f"usr/share/metainfo/{self.app_id}.metainfo.xml",
            f"usr/share/icons/hicolor/scalable/apps/{self.name}.svg",
        ] + icons)
        listing = run("dpkg-deb", "--contents", str(self.deb)).splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                # Built under umask 002 (package.build): no group-writable folder.
                if mode.startswith("d"):
                    self.assertEqual(mode, "drwxr-xr-x")
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = mode
        self.assertEqual(sorted(files), expected)
        for path, mode in files.items():
            with self.subTest(path=path):
                program = path.startswith(("usr/bin/", "usr/libexec/"))
                self.assertEqual(mode, "-rwxr-xr-x" if program else "-rw-r--r--")

    def test_the_update_helper_has_a_polkit_action_of_its_own(self):
        helper = f"/usr/libexec/{self.name}/install-update"
        policy = ET.parse(self.root / "usr/share/polkit-1/actions" / f"{self.app_id}.update.policy").getroot()
        [action] = policy.findall("action")
        self.assertEqual(action.get("id"), f"{self.app_id}.update")
        # pkexec picks the action by the program it runs, and its prompt names the program's update.
        annotations = {a.get("key"): a.text for a in action.findall("annotate")}
        self.assertEqual(annotations, {"org.freedesktop.policykit.exec.path": helper})
        self.assertIn(CONFIG["productName"], action.findtext("message"))
        self.assertEqual({d.tag: d.text for d in action.find("defaults")},
                         {"allow_any": "auth_admin", "allow_inactive": "auth_admin", "allow_active": "auth_admin"})
        # It runs, refuses what it is not asked properly, and needs no HTTP stack.
        done = subprocess.run([str(self.root / helper.lstrip("/"))], capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("usage: install-update", done.stderr)
        self.assertNotIn("libsoup", run("ldd", str(self.root / helper.lstrip("/"))))

    def test_the_program_runs_and_is_stripped(self):
        program = self.root / "usr" / "bin" / self.name
        self.assertEqual(run(str(program), "--version").strip(), f"{CONFIG['productName']} {CONFIG['version']}")
        sections = run("readelf", "--section-headers", "--wide", str(program))
        for section in [".symtab", ".debug_info"]:
            with self.subTest(section=section):
                self.assertFalse(f" {section} " in sections, f"the program keeps {section}: not stripped")

    def test_desktop_entry_is_valid_and_agrees_with_the_autostart_entry(self):
        path = self.root / "usr" / "share" / "applications" / f"{self.app_id}.desktop"
        result = subprocess.run(["desktop-file-validate", str(path)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout + result.stderr, "")
        entry = desktop_entry(path)
        # The program's own autostart entry: product name, short name as icon, the program.
        self.assertEqual(entry["Name"], CONFIG["productName"])
        self.assertEqual(entry["Icon"], self.name)
        self.assertEqual(entry["Exec"], self.name)
        self.assertTrue((self.root / "usr" / "bin" / entry["Exec"]).is_file())
        self.assertEqual(entry["StartupWMClass"], self.name)
        self.assertEqual(entry["Type"], "Application")

    def test_metainfo_is_valid_and_names_this_release(self):
        path = self.root / "usr" / "share" / "metainfo" / f"{self.app_id}.metainfo.xml"
        for command in (["validate", "--no-net", str(path)], ["validate-tree", "--no-net", str(self.root)]):
            with self.subTest(command=command[0]):
                result = subprocess.run(["appstreamcli", *command], capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        component = ET.parse(path).getroot()
        self.assertEqual(component.get("type"), "desktop-application")
        self.assertEqual(component.findtext("id"), self.app_id)
        self.assertEqual(component.findtext("name"), CONFIG["productName"])
        self.assertEqual(component.findtext("launchable"), f"{self.app_id}.desktop")
        self.assertEqual(component.find("launchable").get("type"), "desktop-id")
        self.assertEqual(component.findtext("provides/binary"), self.name)
        releases = component.findall("releases/release")
        self.assertEqual(releases[0].get("version"), CONFIG["version"])
        self.assertRegex(releases[0].get("date") or "", r"^\d{4}-\d{2}-\d{2}$")

    def test_icons_in_every_size_of_the_hicolor_theme(self):
        theme = self.root / "usr" / "share" / "icons" / "hicolor"
        for size in ICON_SIZES:
            with self.subTest(size=size):
                self.assertEqual(png_size(theme / f"{size}x{size}" / "apps" / f"{self.name}.png"), (size, size))
        svg = ET.parse(theme / "scalable" / "apps" / f"{self.name}.svg").getroot()
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")


if __name__ == "__main__":
    unittest.main(verbosity=2)

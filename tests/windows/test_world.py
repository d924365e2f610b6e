#!/usr/bin/env python3
"""The Windows tests stay in their own world: a Wine prefix made by
scripts/wine-run keeps its user folders and menu entries inside it, whatever
home folder the caller has, and scripts/offline gives a command the loopback
only.

Run by ctest (label windows) with VT_SOURCE_DIR and VT_WORK set.
"""

import os
import pathlib
import shutil
import subprocess
import unittest

SOURCE = pathlib.Path(os.environ["VT_SOURCE_DIR"])
WORK = pathlib.Path(os.environ["VT_WORK"])


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if not p.is_dir())


class World(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(WORK, ignore_errors=True)
        # A home as a desktop user has it, which Wine would link the prefix's folders to.
        self.home = WORK / "home"
        for name in ("Desktop", "Downloads", "Documents", ".local/share"):
            (self.home / name).mkdir(parents=True)
        self.prefix = WORK / "prefix"

    def tearDown(self):
        subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(self.prefix)},
                       capture_output=True, check=False)

    def test_a_prefix_writes_its_user_folders_inside_itself_only(self):
        env = {**os.environ, "HOME": str(self.home), "XDG_DATA_HOME": str(self.home / ".local/share")}
        write = " & ".join(f"echo x> %USERPROFILE%\\{name}\\probe.txt"
                           for name in ("Desktop", "Downloads", "Documents"))
        done = subprocess.run([str(SOURCE / "scripts/wine-run"), str(self.prefix), "cmd", "/c", write], env=env,
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(files_under(self.home), [])
        [user] = [p for p in (self.prefix / "drive_c/users").iterdir() if p.name != "Public"]
        for name in ("Desktop", "Downloads", "Documents"):
            probe = (user / name / "probe.txt").resolve()
            self.assertTrue(probe.is_file(), probe)
            self.assertTrue(probe.is_relative_to(self.prefix.resolve()), probe)

    def test_offline_leaves_the_loopback_only(self):
        done = subprocess.run([str(SOURCE / "scripts/offline"), "cat", "/proc/self/net/dev"], capture_output=True,
                              text=True, check=True)
        interfaces = [line.split(":")[0].strip() for line in done.stdout.splitlines()[2:]]
        self.assertEqual(interfaces, ["lo"])
        up = subprocess.run([str(SOURCE / "scripts/offline"), "ip", "-o", "link", "show", "lo"], capture_output=True,
                            text=True, check=True)
        self.assertIn("UP", up.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)

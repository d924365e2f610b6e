#!/usr/bin/env python3
"""The Windows program's own update, whole, under Wine.

veltro-tessera-testkey.exe (the program, built to trust the test release key)
at 2.0.6 and the same build at 9.9.9 are packed into real NSIS setups and
Windows Installer packages by packaging/windows, with the stand-in web engine's
loader beside them. The 2.0.6 program is installed by its own installer and
started; the release host is the stand-in service of scripts/sandbox
(github.com resolves to the loopback, its test authority is the trusted one),
whose feed offers 9.9.9, signed as scripts/release signs. The program finds the
release, verifies it, starts the installer with its command line and ends; the
installer installs 9.9.9 and starts it, and the new program asks the feed
again, naming its version. An older signed installer offered as 9.9.9 is
refused: nothing is asked for or started, and the program runs on.

Run by ctest (label windows) inside scripts/sandbox with VT_SOURCE_DIR,
VT_WINE_PREFIX (a prefix of its own), VT_WORK, VT_PROGRAM, VT_PROGRAM_NEXT,
VT_STANDIN, VT_PROBE and VT_RELEASE_TEST_KEY_DIR set.
"""

import base64
import json
import os
import pathlib
import re
import shutil
import subprocess
import time
import unittest

SOURCE = pathlib.Path(os.environ["VT_SOURCE_DIR"])
PREFIX = pathlib.Path(os.environ["VT_WINE_PREFIX"])
WORK = pathlib.Path(os.environ["VT_WORK"])
SANDBOX = pathlib.Path(os.environ["VT_SANDBOX"])
FEED = SANDBOX / "feed"
WINE_RUN = SOURCE / "scripts" / "wine-run"
PRODUCT = "Veltro Tessera"
IDENTIFIER = "com.veltro.veltro-tessera"
RELEASES = "/veltro/veltro-tessera/releases"
FEED_PATH = f"{RELEASES}/latest/download/latest.json"


def run(*args):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise AssertionError(f"{args[0]} failed ({done.returncode}): {done.stdout}{done.stderr}")
    return done


def wine(*args, check=True):
    return subprocess.run([str(WINE_RUN), str(PREFIX), *map(str, args)], capture_output=True, text=True,
                          check=check, stdin=subprocess.DEVNULL, timeout=300)


def end_wine():
    subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(PREFIX)},
                   stdin=subprocess.DEVNULL, capture_output=True, check=False)


def wait_for(predicate, what, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.5)
    raise AssertionError(f"timed out waiting for {what}")


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def install_dir():
    found = list(PREFIX.glob(f"drive_c/users/*/AppData/Local/Programs/{PRODUCT}"))
    return found[0] if found else None


def requests():
    try:
        return (SANDBOX / "standin.log").read_text().splitlines()
    except FileNotFoundError:
        return []


def feed_requests():
    return [r for r in requests() if r.startswith(f"GET github.com {FEED_PATH} 200")]


class ProgramUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        end_wine()
        shutil.rmtree(WORK, ignore_errors=True)
        WORK.mkdir(parents=True)

        def installers(program, version):
            out = WORK / version
            lines = run(SOURCE / "packaging" / "windows" / "build-installers", "--exe", program, "--out", out,
                        "--product", PRODUCT, "--identifier", IDENTIFIER, "--version", version,
                        "--publisher", "Veltro", "--exe-name", "veltro-tessera.exe",
                        "--upgrade-code", "a035b112-3fa0-49ff-ac5e-d0b556eba152",
                        "--loader", os.environ["VT_STANDIN"]).stdout.split("\n")
            return pathlib.Path(lines[0]), pathlib.Path(lines[1])

        cls.old_setup, cls.old_msi = installers(os.environ["VT_PROGRAM"], "2.0.6")
        cls.setup, cls.msi = installers(os.environ["VT_PROGRAM_NEXT"], "9.9.9")

    @classmethod
    def tearDownClass(cls):
        end_wine()

    def setUp(self):
        # A program left running would take the next start for a second instance.
        self.addCleanup(end_wine)
        self.uninstall()
        self.err = WORK / f"{self.id().rsplit('.', 1)[-1]}.err"

    @staticmethod
    def uninstall():
        folder = install_dir()
        if folder and (folder / "uninstall.exe").exists():
            wine(folder / "uninstall.exe", "/S", "_?=" + ProgramUpdate.windows_folder(folder), check=False)
        # What an earlier run left installed is not started again: the MSI's
        # uninstall runs the installed program, which may be of an older build.
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
        for msi in (ProgramUpdate.old_msi, ProgramUpdate.msi):
            wine("msiexec", "/x", windows_path(msi), "/qn", check=False)

    @staticmethod
    def windows_folder(folder):
        return "C:\\" + str(folder).split("/drive_c/", 1)[1].replace("/", "\\")

    def publish(self, key, artifact, signed_version="9.9.9"):
        """Offers 9.9.9 on the release host: `artifact` under its own name,
        signed with the test release key as scripts/release signs, for
        veltro-tessera `signed_version`."""
        shutil.copy(artifact, FEED / artifact.name)
        secret = pathlib.Path(os.environ["VT_RELEASE_TEST_KEY_DIR"]) / "minisign.key"
        sig = FEED / (artifact.name + ".minisig")
        comment = (f"timestamp:{int(time.time())}\tfile:{artifact.name}\thashed\tpackage:veltro-tessera"
                   f"\tversion:{signed_version}")
        run("minisign", "-S", "-s", secret, "-m", FEED / artifact.name, "-x", sig, "-t", comment)
        url = f"https://github.com{RELEASES}/download/v9.9.9/{artifact.name.replace(' ', '%20')}"
        feed = {"version": "v9.9.9", "notes": "test", "pub_date": "2026-12-14T12:00:00Z",
                "platforms": {key: {"url": url, "signature": base64.b64encode(sig.read_bytes()).decode()}}}
        (FEED / "latest.json").write_text(json.dumps(feed))
        return url.removeprefix("https://github.com")

    def start_installed(self, *args):
        program = install_dir() / "veltro-tessera.exe"
        self.assertTrue(program.exists(), program)
        with open(self.err, "w") as err:
            return subprocess.Popen([str(WINE_RUN), str(PREFIX), str(program), *args], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err)

    def stderr_lines(self):
        return self.err.read_text(errors="replace").splitlines()

    def uninstall_entry(self, value):
        out = wine("reg", "query", f"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{IDENTIFIER}",
                   "/v", value, check=False).stdout
        m = re.search(rf"{value}\s+REG_\w+\s+(.*)", out)
        return m.group(1).strip() if m else None

    def updated_by(self, installed_by, key, artifact):
        wine(*installed_by)
        download = self.publish(key, artifact)
        asked = len(feed_requests())
        program = self.start_installed("--start-minimised")
        try:
            # It finds 9.9.9, starts the installer and ends by itself.
            self.assertEqual(program.wait(180), 0, "\n".join(self.stderr_lines()))
        except subprocess.TimeoutExpired:
            program.kill()
            raise AssertionError("the program did not end:\n" + "\n".join(self.stderr_lines()))
        self.assertIn("[updater] found 2.0.6 -> 9.9.9, downloading…", self.stderr_lines())
        self.assertTrue([r for r in requests() if r.startswith(f"GET github.com {download} 200")], requests())
        # The installer installs the new version and starts it: a program asks the
        # feed again, and its tray answers; the installed file is the 9.9.9 build.
        wait_for(lambda: len(feed_requests()) == asked + 2, "the new version's update check")
        self.assertRegex((install_dir() / "veltro-tessera.exe").read_bytes(), rb'"version"\s*:\s*"9\.9\.9"')
        self.assertEqual(wine(os.environ["VT_PROBE"], "wait-tray", "main-tray", check=False).returncode, 0)
        self.assertEqual(wine(os.environ["VT_PROBE"], "choose-last", "main-tray", check=False).returncode, 0)

    def test_the_program_installs_the_nsis_setup_of_the_release_and_the_new_version_starts(self):
        self.updated_by([self.old_setup, "/S"], "windows-x86_64-nsis", self.setup)
        self.assertEqual(self.uninstall_entry("DisplayVersion"), "9.9.9")

    def test_the_program_installs_the_windows_installer_package_and_the_new_version_starts(self):
        self.updated_by(["msiexec", "/i", windows_path(self.old_msi), "/qn"], "windows-x86_64-msi", self.msi)

    def test_an_older_signed_setup_offered_as_the_release_is_refused_and_the_program_runs_on(self):
        wine(self.old_setup, "/S")
        # The 2.0.6 setup, genuinely signed for 2.0.6, under the name and number of 9.9.9.
        renamed = WORK / self.setup.name
        shutil.copy(self.old_setup, renamed)
        download = self.publish("windows-x86_64-nsis", renamed, signed_version="2.0.6")
        program = self.start_installed("--start-minimised")
        refused = (f"[updater] install failed: The update's signature is for veltro-tessera 2.0.6 "
                   f"({self.setup.name}), not for veltro-tessera 9.9.9 ({self.setup.name}) as the release feed "
                   "says, so the update was not installed")
        wait_for(lambda: refused in self.stderr_lines(), "the refusal")
        self.assertFalse([r for r in requests() if r.startswith(f"GET github.com {download} ")], "downloaded")
        # Still running and usable: its tray answers and Quit ends it with 0.
        self.assertEqual(wine(os.environ["VT_PROBE"], "wait-tray", "main-tray", check=False).returncode, 0)
        self.assertEqual(wine(os.environ["VT_PROBE"], "choose-last", "main-tray", check=False).returncode, 0)
        self.assertEqual(program.wait(60), 0)
        self.assertEqual(self.uninstall_entry("DisplayVersion"), "2.0.6")


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""Both Windows installers of the real program under Wine, installed and
removed as a user would: the NSIS setup and its uninstaller, the MSI and
msiexec /x. Each carries the program stripped. Without a WebView2 Runtime
registered, each says so after installing and offers the download page. The program runs on our stand-in of the web engine (its
WebView2Loader.dll, installed beside it), with start at sign-in enabled; the
uninstall ends the running program, which saves its session and ends with 0,
removes the Run value and the program's files, and keeps the data folder.

Run by ctest (label windows) under scripts/offline and xvfb-run with
VT_SOURCE_DIR, VT_WINE_PREFIX (a prefix of its own), VT_WORK, VT_PROGRAM,
VT_STANDIN and VT_PROBE set.
"""

import json
import os
import pathlib
import shutil
import struct
import subprocess
import unittest

# The first-start test's helpers, on the same prefix (VT_WINE_PREFIX).
from first_start_e2e import end_wine, wait_for, windows_path

SOURCE = pathlib.Path(os.environ["VT_SOURCE_DIR"])
PREFIX = pathlib.Path(os.environ["VT_WINE_PREFIX"])
WORK = pathlib.Path(os.environ["VT_WORK"])
WINE_RUN = SOURCE / "scripts" / "wine-run"
PRODUCT = "Veltro Tessera"
IDENTIFIER = "com.veltro.veltro-tessera"
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
RUNTIME_KEY = "HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
SIGN_IN = [{"url": "https://.veltro.com/", "name": "X-VELTRO-WEBAUTH-TOKEN", "value": "token-1",
            "domain": ".veltro.com", "path": "/", "secure": True, "httpOnly": True, "expirationDate": 4102444800,
            "sameSite": "lax"}]


def wine(*args, check=True):
    done = subprocess.run([str(WINE_RUN), str(PREFIX), *map(str, args)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=180)
    if check and done.returncode != 0:
        raise AssertionError(f"{args[0]} failed ({done.returncode}): {done.stdout}{done.stderr}")
    return done


class Uninstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        end_wine()
        # A new prefix: Windows Installer's record of an earlier run's package would change what msiexec does.
        shutil.rmtree(PREFIX, ignore_errors=True)
        shutil.rmtree(WORK, ignore_errors=True)
        out = subprocess.run([str(SOURCE / "packaging/windows/build-installers"), "--exe", os.environ["VT_PROGRAM"],
                              "--out", str(WORK / "installers"), "--product", PRODUCT, "--identifier", IDENTIFIER,
                              "--version", "2.0.6", "--publisher", "Veltro", "--exe-name", "veltro-tessera.exe",
                              "--upgrade-code", "a035b112-3fa0-49ff-ac5e-d0b556eba152",
                              "--loader", os.environ["VT_STANDIN"]], capture_output=True, text=True, check=True)
        cls.setup, cls.msi = map(pathlib.Path, out.stdout.split())
        wine("cmd", "/c", "exit")
        [cls.user] = [p for p in (PREFIX / "drive_c/users").iterdir() if p.name != "Public"]
        cls.data = cls.user / "AppData/Roaming" / IDENTIFIER
        cls.folder = cls.user / "AppData/Local/Programs" / PRODUCT

    @classmethod
    def tearDownClass(cls):
        end_wine()

    def setUp(self):
        self.addCleanup(end_wine)
        shutil.rmtree(self.data, ignore_errors=True)
        self.data.mkdir(parents=True)
        (self.data / "cookies.json").write_text(json.dumps(SIGN_IN))

    def start_installed_program_at_sign_in(self):
        program = self.folder / "veltro-tessera.exe"
        self.assertTrue(program.is_file(), "installed")
        data = program.read_bytes()
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        self.assertEqual(struct.unpack_from("<II", data, pe + 12), (0, 0), "installed without its symbol table")
        wine("reg", "add", RUN_KEY, "/v", PRODUCT, "/d", "veltro-tessera.exe", "/f")
        self.assertEqual(wine("reg", "query", RUN_KEY, "/v", PRODUCT, check=False).returncode, 0)
        self.err = open(WORK / f"{self.id().rsplit('.', 1)[-1]}.err", "w")
        self.addCleanup(self.err.close)
        running = subprocess.Popen([str(WINE_RUN), str(PREFIX), str(program)], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=self.err)
        self.addCleanup(lambda: running.poll() is None and running.kill())
        self.assertEqual(wine(os.environ["VT_PROBE"], "wait-tray", "main-tray", check=False).returncode, 0,
                         "the tray icon")
        return running

    def assert_removed(self, running):
        try:
            code = running.wait(60)
        except subprocess.TimeoutExpired:
            raise AssertionError("the uninstall left the program running")
        self.assertEqual(code, 0)
        self.assertNotEqual(wine("reg", "query", RUN_KEY, "/v", PRODUCT, check=False).returncode, 0,
                            "the Run value is gone")
        wait_for(lambda: not (self.folder / "veltro-tessera.exe").exists(), "the program's file to go")
        self.assertEqual(json.loads((self.data / "cookies.json").read_text()), SIGN_IN, "the data folder stays")
        self.assertTrue((self.data / "settings.json").is_file())

    def test_the_setups_uninstaller_ends_the_program_and_removes_its_run_value(self):
        wine(self.setup, "/S")
        running = self.start_installed_program_at_sign_in()
        # From its own copy, as Apps & features starts it: the call returns at once.
        wine(self.folder / "uninstall.exe", "/S")
        self.assert_removed(running)

    def test_msiexec_uninstall_ends_the_program_and_removes_its_run_value(self):
        wine("msiexec", "/i", windows_path(self.msi), "/qn")
        running = self.start_installed_program_at_sign_in()
        wine("msiexec", "/x", windows_path(self.msi), "/qn")
        self.assert_removed(running)

    def test_without_the_runtime_each_installer_says_so_and_offers_the_download_page(self):
        for name, install, remove in (
                ("setup", [self.setup, "/P"], [self.folder / "uninstall.exe", "/S"]),
                ("msi", ["msiexec", "/i", windows_path(self.msi), "/qb"],
                 ["msiexec", "/x", windows_path(self.msi), "/qn"])):
            with self.subTest(name):
                installing = subprocess.Popen([str(WINE_RUN), str(PREFIX), *map(str, install)],
                                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL)
                box = wine(os.environ["VT_PROBE"], "message-box", "no", check=False)
                self.assertEqual(box.returncode, 0, "a message box")
                self.assertIn("the WebView2 runtime is not installed: ", box.stdout)
                self.assertIn("Open Microsoft's download page", box.stdout)
                self.assertEqual(installing.wait(120), 0)
                wine(*remove)
                wait_for(lambda: not (self.folder / "veltro-tessera.exe").exists(), "the program's file to go")

    def test_with_the_runtime_registered_for_the_user_the_setup_finishes_without_a_word(self):
        wine("reg", "add", RUNTIME_KEY, "/v", "pv", "/d", "120.0.2210.91", "/f")
        self.addCleanup(wine, "reg", "delete", RUNTIME_KEY, "/f", check=False)
        # A box would hold the passive setup, which otherwise closes when done.
        wine(self.setup, "/P")
        self.assertTrue((self.folder / "veltro-tessera.exe").is_file())
        wine(self.folder / "uninstall.exe", "/S")


class Authenticode(unittest.TestCase):
    """With a code-signing certificate (made here with openssl), the program
    in each installer, the setup's uninstaller, the setup and the package are
    signed; osslsigncode verifies each against it."""

    def test_a_certificate_signs_the_program_the_uninstaller_the_setup_and_the_package(self):
        folder = WORK / "authenticode"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        cert, key = folder / "cert.pem", folder / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Veltro test code signing", "-addext", "extendedKeyUsage=codeSigning",
                        "-keyout", str(key), "-out", str(cert)], capture_output=True, check=True)
        env = {**os.environ, "VT_AUTHENTICODE_CERT": str(cert), "VT_AUTHENTICODE_KEY": str(key)}
        out = subprocess.run([str(SOURCE / "packaging/windows/build-installers"), "--exe", os.environ["VT_PROGRAM"],
                              "--out", str(folder), "--product", PRODUCT, "--identifier", IDENTIFIER,
                              "--version", "2.0.6", "--publisher", "Veltro", "--exe-name", "veltro-tessera.exe",
                              "--upgrade-code", "a035b112-3fa0-49ff-ac5e-d0b556eba152"], env=env,
                             capture_output=True, text=True, check=True)
        setup, msi = map(pathlib.Path, out.stdout.split())
        # The program as the package carries it, and the uninstaller as the setup writes it.
        subprocess.run(["msiextract", "-C", str(folder / "msi"), str(msi)], capture_output=True, check=True)
        [program] = (folder / "msi").rglob("veltro-tessera.exe")
        prefix = folder / "prefix"
        subprocess.run([str(WINE_RUN), str(prefix), str(setup), "/S"], capture_output=True, check=True,
                       stdin=subprocess.DEVNULL, timeout=180)
        [uninstaller] = prefix.glob(f"drive_c/users/*/AppData/Local/Programs/{PRODUCT}/uninstall.exe")
        subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(prefix)}, check=False)
        for signed in (program, uninstaller, setup, msi):
            with self.subTest(signed.name):
                verified = subprocess.run(["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(signed)],
                                          capture_output=True, text=True)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertIn("Signature verification: ok", verified.stdout)
        unsigned = subprocess.run(["osslsigncode", "verify", "-CAfile", str(cert), "-in", os.environ["VT_PROGRAM"]],
                                  capture_output=True, text=True)
        self.assertNotEqual(unsigned.returncode, 0, "the build's own program is not signed")


if __name__ == "__main__":
    unittest.main(verbosity=2)

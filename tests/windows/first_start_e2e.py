#!/usr/bin/env python3
"""The Windows program's first start under Wine, on our stand-in of the web
engine (shell/win32/tests/standin): a copy of veltro-tessera.exe with the
stand-in's WebView2Loader.dll beside it, a fresh application data folder, a
stored sign-in in cookies.json. What the program asked of the engine comes
from the stand-in's log (VT_STANDIN_LOG); the tray and the message box are
reached with desktop_probe.exe in the same prefix. Without a loader beside it
the program says the runtime is missing and ends.

Run by ctest (label windows) under scripts/offline and xvfb-run with VT_SOURCE_DIR,
VT_WINE_PREFIX (a prefix of its own), VT_WORK, VT_PROGRAM, VT_STANDIN and
VT_PROBE set.
"""

import json
import os
import pathlib
import shutil
import subprocess
import time
import unittest

SOURCE = pathlib.Path(os.environ["VT_SOURCE_DIR"])
PREFIX = pathlib.Path(os.environ["VT_WINE_PREFIX"])
WORK = pathlib.Path(os.environ["VT_WORK"])
WINE_RUN = SOURCE / "scripts" / "wine-run"
IDENTIFIER = "com.veltro.veltro-tessera"
APP_PAGE = "https://www.ostrum.com/tessera"
FIRST_RUN_SETTINGS = '{\n  "opacity": 1.0,\n  "alwaysOnTop": false,\n  "startMinimised": false\n}'
SIGN_IN = [
    {"url": "https://.veltro.com/", "name": "X-VELTRO-WEBAUTH-TOKEN", "value": "token-1", "domain": ".veltro.com",
     "path": "/", "secure": True, "httpOnly": True, "expirationDate": 4102444800, "sameSite": "lax"},
    {"url": "https://.ostrum.com/", "name": "prefs", "value": "dark", "domain": ".ostrum.com", "path": "/",
     "secure": True, "httpOnly": False, "expirationDate": 4102444800, "sameSite": "lax"},
]


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def drive_c_path(path):
    """How Windows programs in the prefix name a file on its C: drive."""
    return "C:\\" + str(path.relative_to(PREFIX / "drive_c")).replace("/", "\\")


def wine(*args, **kwargs):
    return subprocess.run([str(WINE_RUN), str(PREFIX), *map(str, args)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120, **kwargs)


def end_wine():
    """The prefix's server belongs to this test's display: it ends with it."""
    subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(PREFIX)},
                   stdin=subprocess.DEVNULL, capture_output=True, check=False)


def wait_for(predicate, what, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


class FirstStart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The program's start-up update check must find no way out (scripts/offline).
        interfaces = [line.split(":")[0].strip() for line in pathlib.Path("/proc/self/net/dev").read_text()
                      .splitlines()[2:]]
        if interfaces != ["lo"]:
            raise AssertionError(f"the program would reach the network through {interfaces}")
        wine("cmd", "/c", "exit")
        roaming = list(PREFIX.glob("drive_c/users/*/AppData/Roaming"))
        if not roaming:
            raise AssertionError("the prefix has no roaming application data folder")
        cls.data = roaming[0] / IDENTIFIER

    @classmethod
    def tearDownClass(cls):
        end_wine()

    def setUp(self):
        shutil.rmtree(self.data, ignore_errors=True)
        self.dir = WORK / self.id().rsplit(".", 1)[-1]
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        self.log = self.dir / "engine.log"
        self.err = self.dir / "stderr.txt"
        # A program left running would take the next one's start as a second instance.
        self.addCleanup(end_wine)

    def start(self, with_engine=True, engine_env=None):
        exe = self.dir / "veltro-tessera.exe"
        shutil.copy(os.environ["VT_PROGRAM"], exe)
        if with_engine:
            shutil.copy(os.environ["VT_STANDIN"], self.dir / "WebView2Loader.dll")
        env = {**os.environ, "VT_STANDIN_LOG": windows_path(self.log), **(engine_env or {})}
        with open(self.err, "w") as err:
            return subprocess.Popen([str(WINE_RUN), str(PREFIX), str(exe)], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err, env=env)

    def probe(self, *args):
        return wine(os.environ["VT_PROBE"], *args)

    def engine_log(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def stderr_lines(self):
        return self.err.read_text(errors="replace").splitlines()

    def finish(self, program, seconds=30):
        try:
            return program.wait(seconds)
        except subprocess.TimeoutExpired:
            program.kill()
            raise AssertionError("the program did not end:\n" + "\n".join(self.stderr_lines()))

    def test_a_stored_sign_in_reaches_the_engine_before_the_first_navigation_and_quit_ends_with_0(self):
        self.data.mkdir(parents=True)
        (self.data / "cookies.json").write_text(json.dumps(SIGN_IN))
        program = self.start()
        self.assertEqual(self.probe("wait-tray", "main-tray").returncode, 0, "the tray icon")
        wait_for(lambda: f"navigation-starting {APP_PAGE}" in self.engine_log(), "the app page")
        wait_for(lambda: "[cookies] restored persisted Veltro cookies" in self.stderr_lines(), "the restore line")

        log = self.engine_log()
        first_navigation = log.index(f"navigate {APP_PAGE}")
        for line in ("cookie-add X-VELTRO-WEBAUTH-TOKEN .veltro.com /", "cookie-add prefs .ostrum.com /"):
            self.assertIn(line, log)
            self.assertLess(log.index(line), first_navigation, line)
        self.assertTrue(any(line.startswith("get-cookies") for line in log[:first_navigation]),
                        "the sign-in was checked in the engine before the navigation")
        self.assertEqual(log[0], "environment " + drive_c_path(self.data / "webview"))
        self.assertTrue((self.data / "webview").is_dir())

        self.assertEqual(self.probe("choose-last", "main-tray").returncode, 0, "Quit, the menu's last entry")
        self.assertEqual(self.finish(program), 0)
        self.assertIn("controller-closed", self.engine_log())
        settings = (self.data / "settings.json").read_text()
        self.assertEqual(json.loads(settings), {**json.loads(FIRST_RUN_SETTINGS), "ostrumHost": "www.ostrum.com"})
        self.assertTrue(settings.startswith(FIRST_RUN_SETTINGS[:-2]), settings)
        self.assertEqual(json.loads((self.data / "cookies.json").read_text()), SIGN_IN)

    def test_an_unreachable_service_shows_the_programs_own_page_and_quit_still_ends_with_0(self):
        program = self.start(engine_env={"VT_STANDIN_UNREACHABLE": "www.ostrum.com"})
        self.assertEqual(self.probe("wait-tray", "main-tray").returncode, 0, "the tray icon")
        offline = "https://app.invalid/offline.html"
        wait_for(lambda: any(line.startswith(f"resource {offline} 200 text/html;") for line in self.engine_log()),
                 "the program's own page")
        wait_for(lambda: f"[shell] cannot load {APP_PAGE}: the server's name cannot be resolved"
                 in self.stderr_lines(), "the line that says why")
        self.assertEqual(self.probe("choose-last", "main-tray").returncode, 0, "Quit, the menu's last entry")
        self.assertEqual(self.finish(program), 0)

    def test_the_page_is_1280_by_800_logical_pixels_up_to_the_window_edges_at_each_scaling(self):
        desktop = r"HKCU\Control Panel\Desktop"
        self.addCleanup(lambda: wine("reg", "delete", desktop, "/v", "LogPixels", "/f"))
        for dpi in (96, 144, 192):
            with self.subTest(dpi=dpi):
                self.assertEqual(wine("reg", "add", desktop, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi),
                                      "/f").returncode, 0)
                # The prefix's desktop takes the scaling when it starts.
                end_wine()
                program = self.start()
                self.assertEqual(self.probe("wait-tray", "main-tray").returncode, 0, "the tray icon")
                seen = self.probe("window-geometry", "Veltro Tessera")
                self.assertEqual(seen.returncode, 0, "the window and its page")
                geometry = {line.split()[0]: [int(n) for n in line.split()[1:]] for line in seen.stdout.splitlines()}
                page = [round(1280 * dpi / 96), round(800 * dpi / 96)]
                self.assertEqual(geometry["dpi"], [dpi])
                self.assertEqual(geometry["page"], [0, 0, *page])
                self.assertEqual(geometry["client"], page)
                self.assertEqual(geometry["window"], page, "frameless: no frame around the page")
                self.assertEqual(self.probe("choose-last", "main-tray").returncode, 0, "Quit")
                self.assertEqual(self.finish(program), 0)

    def test_a_start_that_fails_says_why_in_a_message_box_and_ends_with_1(self):
        (self.data / "settings.json").mkdir(parents=True)  # there, and not a file that can be read
        program = self.start()
        box = self.probe("message-box")
        self.assertEqual(box.returncode, 0, "a message box")
        title, text = box.stdout.splitlines()[:2]
        self.assertEqual(title, "Veltro Tessera")
        self.assertTrue(text.startswith("Veltro Tessera cannot start: "), text)
        self.assertEqual(self.finish(program), 1)

    def test_without_the_runtime_a_message_box_says_so_offers_the_download_page_and_the_program_ends(self):
        # The prefix's browser: a recorder of the addresses it is given.
        opened = self.dir / "opened-urls"
        browser = self.dir / "browser"
        browser.write_text(f'#!/bin/sh\necho "$@" >> "{opened}"\n')
        browser.chmod(0o755)
        wine("reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/d", browser, "/f")
        program = self.start(with_engine=False)
        box = self.probe("message-box", "yes")
        self.assertEqual(box.returncode, 0, "a message box")
        title, text = box.stdout.splitlines()[:2]
        self.assertTrue(text.startswith("the WebView2 runtime is not installed: "), text)
        self.assertIn("Open Microsoft's download page", box.stdout)
        self.finish(program)
        wait_for(lambda: opened.exists() and "https://developer.microsoft.com/microsoft-edge/webview2/"
                 in opened.read_text(), "the download page in the browser", seconds=30)
        self.assertFalse(any("Unhandled exception" in line for line in self.stderr_lines()), self.stderr_lines())
        self.assertFalse(self.log.exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)

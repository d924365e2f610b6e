"""The real program against the stand-in service, driven from outside.

Run one test inside the sandbox:
  VT_PROGRAM=build/debug/src/veltro-tessera scripts/sandbox -- \
      python3 tests/e2e/test_program.py EndToEnd.test_first_start
"""

import base64
import json
import os
import shutil
import stat
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from driver import Program, Sandbox, colour_share, keep_artifacts, screenshot, wait_for  # noqa: E402

# Where the stand-in's page puts things, in window coordinates: the program's
# 28 px bar above the page; the window has no frame of its own without a
# compositor.
FRAME = 0
BAR = 28
LINKS_X = FRAME + 16 + 120
LINKS = ["popup-service", "popup-blank", "popup-outside", "link-outside", "link-mailto", "popup-file",
         "link-root", "download-named", "download-unnamed", "to-china"]
SIGN_OUT = (FRAME + 280 + 20, FRAME + BAR + 8 + 8)
TO_FRAMES = (FRAME + 280 + 20, FRAME + BAR + 48 + 8)
TO_GUARDED = (FRAME + 280 + 20, FRAME + BAR + 88 + 8)
TO_STRICT = (FRAME + 280 + 20, FRAME + BAR + 128 + 8)
RESERVED = "/__ostrum_win_chrome__/"
# The frame at (16, 460) with a 1 px border; the button at (216, 40), 100 x 32, in it.
SIGN_IN_BUTTON = (FRAME + 16 + 1 + 266, FRAME + BAR + 460 + 1 + 56)
TOOLBAR_RED = "#ff0000"
PANE_BOTTOM = "#cc0000"
LOADING_BACKGROUND = "#f5f5f7"
BAR_LIGHT = "#f5f5f7"  # the in-page bar in the light colour scheme
AUTH = {"X-VELTRO-DS-WEB-SESSION-TOKEN", "X-VELTRO-WEBAUTH-TOKEN"}
# The desktop's side of the tray: a status notifier watcher, and a panel's
# reading of an item's menu.
TRAY_PEER = os.path.join(HERE, "..", "support", "status_notifier_watcher.py")
MENU_PATH = "/StatusNotifierItem/Menu"


def run_as_other(script, *args):
    return subprocess.run(["/usr/bin/python3", "-c", script, *args], check=True, capture_output=True, text=True,
                          timeout=20).stdout.strip()


RETRY_BLUE = "#0071e3"


def retry_box(shot):
    """The Retry button of the program's own unreachable page, as (x, y,
    width, height) on the screen, or None."""
    if colour_share(shot, RETRY_BLUE) == 0:
        return None
    out = subprocess.run(["convert", shot, "-fill", "black", "+opaque", RETRY_BLUE, "-fill", "white", "-opaque",
                          RETRY_BLUE, "-trim", "-format", "%w %h %X %Y", "info:"], check=True, capture_output=True,
                         text=True).stdout.split()
    w, h, x, y = (int(v) for v in out)
    return x, y, w, h


def link(name):
    return LINKS_X, FRAME + BAR + 40 + 40 * LINKS.index(name) + 18


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.programs = []

    def tearDown(self):
        result = self._outcome.result
        failed = any(t is self for t, _ in result.failures + result.errors)
        for p in self.programs:
            p.close()
        if failed:
            print("artifacts:", keep_artifacts(self.sandbox, self.id().split(".")[-1]), file=sys.stderr)

    def start(self, *args, env=None, binary=None):
        p = Program(self.sandbox, *args, env=env, binary=binary)
        self.programs.append(p)
        return p

    def service_page_served(self, count=1, signed_in=None):
        def check():
            hits = self.sandbox.served("www.ostrum.com", "/tessera")
            if signed_in is not None:
                hits = [h for h in hits if ("user=standin-user" in h) == signed_in]
            return len(hits) >= count

        what = "the service page" + ("" if signed_in is None else (" signed in" if signed_in else " signed out"))
        wait_for(check, 60, what=what)

    def painted(self, p, name="page"):
        """Waits until the window shows the service page (its pane's red bottom
        strip) and returns the screenshot."""
        def shot():
            g = p.geometry()
            path = screenshot(self.sandbox, name)
            bottom = f"{g['WIDTH'] - 10}x20+{g['X'] + 5}+{g['Y'] + g['HEIGHT'] - 30}"
            return path if colour_share(path, PANE_BOTTOM, bottom) > 0.5 else None

        return wait_for(shot, 60, interval=0.5, what="the service page painted")

    def assert_dressed(self, p, shot):
        """The page in the screenshot has its toolbar hidden and the program's bar drawn."""
        g = p.geometry()
        window = f"{g['WIDTH']}x{g['HEIGHT']}+{g['X']}+{g['Y']}"
        self.assertEqual(colour_share(shot, TOOLBAR_RED, window), 0.0, "the page's toolbar is hidden")
        bar = f"{g['WIDTH'] - 4 * 46 - 10}x20+{g['X'] + 5}+{g['Y'] + FRAME + 4}"
        self.assertGreater(colour_share(shot, BAR_LIGHT, bar), 0.9, "the in-page title bar is drawn")

    def open_service_page(self):
        p = self.start()
        p.window()
        self.service_page_served()
        self.painted(p)
        return p

    def signed_in_program(self):
        p = self.start()
        p.window()
        self.sign_in(p)
        self.service_page_served(signed_in=True)
        return p

    def signed_in_on_disk(self):
        try:
            names = {c["name"] for c in self.sandbox.cookies()}
        except (FileNotFoundError, ValueError):
            return False
        return AUTH <= names

    def sign_in(self, program):
        self.service_page_served(signed_in=False)
        self.painted(program)
        wait_for(lambda: self.sandbox.served("login.veltro.com", "/signin"), 20, what="the sign-in frame")

        # The frame paints after the page: a click that came too early is
        # simply made again (once signed in, nothing is there any more).
        def click_and_see():
            program.click(*SIGN_IN_BUTTON)
            try:
                return wait_for(self.signed_in_on_disk, 5)
            except AssertionError:
                return False

        wait_for(click_and_see, 60, interval=0, what="cookies.json with both sign-in cookies")

    # ---------------------------------------------------------------- tests

    def test_first_start(self):
        hold = os.environ.get("VT_STANDIN_TESSERA_HOLD")
        if hold:
            if os.path.exists(hold):
                os.remove(hold)  # left by an earlier run
            self.addCleanup(lambda: os.path.exists(hold) and os.remove(hold))
        p = self.start()
        p.window()
        if hold:
            # The service holds its page here: the packaged loading page shows
            # first, in its own background colour; then the test lets it go.
            def loading():
                g = p.geometry()
                body = f"{g['WIDTH'] - 20}x{g['HEIGHT'] - 60}+{g['X'] + 10}+{g['Y'] + 50}"
                return colour_share(screenshot(self.sandbox, "loading"), LOADING_BACKGROUND, body) > 0.9

            wait_for(loading, 45, interval=0.2, what="the loading page")
            open(hold, "w").close()
        self.service_page_served(signed_in=False)
        self.assert_dressed(p, self.painted(p, "first-start"))
        p.wait_line("[cookies] no persisted cookies")
        self.assertEqual(self.sandbox.settings()["ostrumHost"], "www.ostrum.com")
        self.assertEqual(p.terminate(), 0)

    def test_sign_in_is_kept_across_restarts_and_a_kill(self):
        p = self.signed_in_program()
        self.assertEqual(p.terminate(), 0)

        before = len([h for h in self.sandbox.served("www.ostrum.com", "/tessera") if "user=standin-user" in h])
        again = self.start()
        again.wait_line("[cookies] restored persisted Veltro cookies", 60)
        self.service_page_served(before + 1, signed_in=True)
        time.sleep(1.0)
        self.assertEqual(again.kill(), -9)

        third = self.start()
        third.wait_line("[cookies] restored persisted Veltro cookies", 60)
        self.assertEqual(third.terminate(), 0)

    def test_the_bar_moves_maximises_minimises_and_hides_the_window(self):
        p = self.open_service_page()
        before = p.geometry()
        p.drag(200, FRAME + 12, 120, 80)
        after = p.geometry()
        self.assertAlmostEqual(after["X"] - before["X"], 120, delta=12)
        self.assertAlmostEqual(after["Y"] - before["Y"], 80, delta=12)

        p.click(200, FRAME + 12, repeat=2)
        wait_for(lambda: p.geometry()["WIDTH"] >= 1590, 10, what="the window maximised")
        time.sleep(0.5)
        width = p.geometry()["WIDTH"]
        # The bar's Maximize button restores it.
        p.click(width - 46 - 46 // 2, 12)
        wait_for(lambda: p.geometry()["WIDTH"] < 1500, 10, what="the window restored")
        time.sleep(0.6)  # the bar takes one action per 250 ms

        served = len(self.sandbox.served("www.ostrum.com", "/tessera"))
        width = p.geometry()["WIDTH"]
        p.click(width - FRAME - 3 * 46 - 46 // 2, FRAME + 12)  # Refresh
        self.service_page_served(served + 1)

        time.sleep(1.0)
        p.click(width - FRAME - 2 * 46 - 46 // 2, FRAME + 12)  # Minimize
        wait_for(lambda: not p.window_visible(), 10, what="the window minimised")
        second = self.start()  # a second start brings it back
        self.assertEqual(second.proc.wait(30), 0)
        wait_for(p.window_visible, 10, what="the window shown again")

        time.sleep(1.0)
        p.window()
        # The bar still drags after its own buttons.
        before = p.geometry()
        # Back up and to the left: the window manager holds a window's edge at
        # the screen's edge, which the first move brought near.
        p.drag(200, FRAME + 12, -60, -40)
        after = p.geometry()
        self.assertAlmostEqual(after["X"] - before["X"], -60, delta=12)
        self.assertAlmostEqual(after["Y"] - before["Y"], -40, delta=12)
        width = p.geometry()["WIDTH"]
        p.click(width - FRAME - 46 // 2, FRAME + 12)  # Close
        wait_for(lambda: not p.window_visible(), 10, what="the window hidden")
        time.sleep(0.5)
        self.assertTrue(p.alive(), "Close hides; the program keeps running")
        self.assertEqual(self.sandbox.served("www.ostrum.com", RESERVED), [], "the bar's actions never reach the service")
        self.assertEqual(p.terminate(), 0)

    def test_the_bar_acts_at_once_on_a_page_that_guards_unsaved_work(self):
        p = self.open_service_page()
        p.click(*TO_GUARDED)
        wait_for(lambda: self.sandbox.served("www.ostrum.com", "/tessera?guarded=1"), 20, what="the guarded page")
        self.painted(p, "guarded")
        time.sleep(1.0)
        width = p.geometry()["WIDTH"]
        p.click(width - FRAME - 2 * 46 - 46 // 2, FRAME + 12)  # Minimize
        wait_for(lambda: not p.window_visible(), 10, what="the window minimised, unasked")
        self.assertEqual(self.start().proc.wait(30), 0)
        wait_for(p.window_visible, 10, what="the window shown again")
        time.sleep(1.0)
        p.window()
        p.click(width - FRAME - 46 // 2, FRAME + 12)  # Close
        wait_for(lambda: not p.window_visible(), 10, what="the window hidden, unasked")
        self.assertEqual(len(self.sandbox.served("www.ostrum.com", "/tessera?guarded=1")), 1, "the page stayed")
        self.assertEqual(self.sandbox.served("www.ostrum.com", RESERVED), [])

        # The page's own navigation still gets its question: nothing loads
        # while it is asked.
        self.assertEqual(self.start().proc.wait(30), 0)
        wait_for(p.window_visible, 10, what="the window shown again")
        time.sleep(1.0)
        p.window()
        p.click(*link("link-root"))
        time.sleep(2.0)
        self.assertEqual(self.sandbox.served("www.ostrum.com", "/ "), [], "the page asked before it was left")
        self.assertEqual(p.terminate(), 0)

    def test_the_bar_works_under_a_policy_that_forbids_inline_styles(self):
        p = self.open_service_page()
        p.click(*TO_STRICT)
        wait_for(lambda: self.sandbox.served("www.ostrum.com", "/tessera?strict=1"), 20, what="the strict page")
        wait_for(lambda: self.sandbox.served("www.ostrum.com", "/tessera.css"), 20, what="its style sheet")
        self.assert_dressed(p, self.painted(p, "strict"))
        p.click(p.geometry()["WIDTH"] - FRAME - 46 // 2, FRAME + 12)  # Close
        wait_for(lambda: not p.window_visible(), 10, what="the window hidden")
        self.assertEqual(p.terminate(), 0)

    def test_close_then_show_keeps_the_window_where_the_user_left_it(self):
        p = self.open_service_page()
        p.drag(200, FRAME + 12, 170, 110)
        left = p.geometry()
        width = left["WIDTH"]
        p.click(width - FRAME - 46 // 2, FRAME + 12)  # Close
        wait_for(lambda: not p.window_visible(), 10, what="the window hidden")
        second = self.start()  # a second start brings it back
        self.assertEqual(second.proc.wait(30), 0)
        wait_for(p.window_visible, 10, what="the window shown again")
        time.sleep(0.5)
        back = p.geometry()
        self.assertAlmostEqual(back["X"], left["X"], delta=2)
        self.assertAlmostEqual(back["Y"], left["Y"], delta=2)
        self.assertEqual((back["WIDTH"], back["HEIGHT"]), (left["WIDTH"], left["HEIGHT"]))
        self.assertEqual(p.terminate(), 0)

    def test_an_unreachable_service_shows_the_programs_page_whose_retry_loads_it(self):
        self.sandbox.stop_standin()
        p = self.start()
        p.window()
        wait_for(lambda: any(l.startswith("[shell] cannot load https://www.ostrum.com/tessera: ") for l in p.lines()),
                 30, what="the failed load")

        def retry_button():
            shot = screenshot(self.sandbox, "unreachable")
            return retry_box(shot)

        box = wait_for(retry_button, 20, what="the program's page with its Retry")
        # The bar works on it: it moves the window, and the page moves along.
        before = p.geometry()
        p.drag(200, FRAME + 12, 90, 60)
        after = p.geometry()
        self.assertAlmostEqual(after["X"] - before["X"], 90, delta=12)
        self.assertAlmostEqual(after["Y"] - before["Y"], 60, delta=12)
        box = wait_for(retry_button, 10, what="the Retry after the move")
        self.assertEqual(self.sandbox.served("www.ostrum.com", "/tessera"), [])

        self.sandbox.start_standin()
        x, y, w, h = box
        p.click(x + w // 2 - after["X"], y + h // 2 - after["Y"])
        self.service_page_served()
        self.painted(p)
        self.assertEqual(p.terminate(), 0)

    def test_pop_ups_and_outside_links(self):
        p = self.open_service_page()
        p.click(*link("popup-service"))
        wait_for(lambda: self.sandbox.served("www.ostrum.com", "/tessera?from=popup"), 20,
                 what="the pop-up loaded in the main window")
        time.sleep(1.5)
        p.click(*link("link-outside"))
        wait_for(lambda: "https://www.example.org/outside" in self.sandbox.opened_urls(), 20,
                 what="the outside link handed to the default handler")
        p.click(*link("link-mailto"))
        wait_for(lambda: "mailto:someone@example.org?subject=Hello" in self.sandbox.opened_urls(), 20,
                 what="the mail link, without its attachment, handed to the default handler")
        self.assertFalse([u for u in self.sandbox.opened_urls() if "attach" in u])
        p.click(*link("popup-file"))
        time.sleep(1.5)
        self.assertFalse([u for u in self.sandbox.opened_urls() if u.startswith("file:")])
        self.assertEqual(self.sandbox.served("www.example.org", "/"), [], "nothing outside loads in the window")
        self.assertEqual(p.terminate(), 0)

    def test_downloads_land_in_downloads_without_overwriting(self):
        # The desktop's notification service, recording what it is asked to show.
        shown = os.path.join(self.sandbox.dir, "notifications.log")
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "support", "notification_server.py"), shown],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.wait, 10)
        self.addCleanup(server.terminate)
        self.assertEqual(server.stdout.readline().strip(), "notifications: ready")
        p = self.open_service_page()
        p.click(*link("download-named"))
        first = os.path.join(self.sandbox.downloads, "report.pdf")
        wait_for(lambda: os.path.exists(first), 20, what="report.pdf in Downloads")
        time.sleep(1.0)
        p.click(*link("download-named"))
        wait_for(lambda: len([n for n in os.listdir(self.sandbox.downloads) if n.startswith("report")]) == 2, 20,
                 what="a second report next to the first")
        names = sorted(os.listdir(self.sandbox.downloads))
        self.assertIn("report.pdf", names)
        with open(first, "rb") as f:
            self.assertTrue(f.read().startswith(b"%PDF"))
        second = [n for n in names if n.startswith("report") and n != "report.pdf"][0]

        def notified():
            with open(shown) as f:
                return [json.loads(line) for line in f] if f else []

        wait_for(lambda: len(notified()) >= 2, 20, what="a notification for each download")
        self.assertEqual([(n["summary"], n["body"]) for n in notified()],
                         [("Veltro Tessera download complete", "report.pdf saved to Downloads"),
                          ("Veltro Tessera download complete", f"{second} saved to Downloads")])
        self.assertEqual(p.terminate(), 0)

    def test_the_data_folder_and_the_engines_files_are_the_users_alone(self):
        # The engine's cookie database holds the same sign-in as cookies.json.
        def mode(path):
            return stat.S_IMODE(os.stat(path).st_mode)

        old_mask = os.umask(0o022)
        try:
            p = self.open_service_page()
            wait_for(lambda: os.path.exists(os.path.join(self.sandbox.data, "webview", "cookies.sqlite")), 30,
                     what="the engine's cookie database")
            self.assertEqual(mode(self.sandbox.data), 0o700)
            self.assertEqual(mode(os.path.join(self.sandbox.data, "webview")), 0o700)
            self.assertEqual(p.terminate(), 0)

            # As an earlier version left it: made open to others.
            os.chmod(self.sandbox.data, 0o755)
            p = self.open_service_page()
            self.assertEqual(mode(self.sandbox.data), 0o700)
            self.assertEqual(p.terminate(), 0)
        finally:
            os.umask(old_mask)

    def test_moving_to_the_china_host_is_remembered(self):
        p = self.open_service_page()
        p.click(*link("to-china"))
        wait_for(lambda: self.sandbox.served("www.ostrum.com.cn", "/tessera"), 20, what="the China host's page")
        wait_for(lambda: self.sandbox.settings().get("ostrumHost") == "www.ostrum.com.cn", 20,
                 what="ostrumHost rewritten")
        self.assertEqual(p.terminate(), 0)

    def test_frames_of_the_other_host_move_neither_the_host_nor_the_window(self):
        p = self.open_service_page()
        p.click(*TO_FRAMES)
        wait_for(lambda: self.sandbox.served("www.ostrum.com", "/framed-other"), 20, what="the page with frames")
        # The program would have acted before the engine asked for these.
        wait_for(lambda: self.sandbox.served("www.ostrum.com.cn", "/tessera"), 20, what="the China host's frame")
        wait_for(lambda: self.sandbox.served("www.ostrum.com.cn", "/later?open="), 20, what="the pop-ups' frame")
        time.sleep(2.0)  # the frames act half a second after loading
        self.assertEqual((self.sandbox.settings()["ostrumHost"], p.window_visible()), ("www.ostrum.com", True),
                         "a frame moves neither the stored host nor the window")
        for host in ("www.ostrum.com", "www.ostrum.com.cn"):
            self.assertEqual(self.sandbox.served(host, RESERVED), [], "the reserved path never reaches the service")
        self.assertEqual(self.sandbox.served("www.ostrum.com.cn", "/tessera?from=frame-popup"), [])
        self.assertEqual([l for l in p.lines() if "http-popup" in l or "file:" in l], [],
                         "the main window loads neither a plain-http address nor a local file")
        self.assertEqual(p.terminate(), 0)

    def test_a_server_side_sign_out_leaves_the_stored_sign_in(self):
        p = self.signed_in_program()
        stored = self.sandbox.cookies()
        time.sleep(1.5)
        p.click(*SIGN_OUT)
        wait_for(lambda: self.sandbox.served("www.ostrum.com", "/signout"), 20, what="the server-side sign-out")
        time.sleep(7)  # past the next 5 s poll
        self.assertEqual({c["name"] for c in self.sandbox.cookies()} & AUTH, AUTH)
        self.assertEqual(len(self.sandbox.cookies()), len(stored))
        self.assertEqual(p.terminate(), 0)

    def publish_release(self, name, data, tamper=False, signed_version="9.9.9"):
        """Puts a release 9.9.9 of `data` on the stand-in's feed, signed with
        the test release key (the one the test-key build trusts) as the
        release signs: for veltro-tessera `signed_version`, file `name`."""
        feed = os.path.join(self.sandbox.dir, "feed")
        artifact = os.path.join(feed, name)
        with open(artifact, "wb") as f:
            f.write(data)
        key = os.path.join(os.environ["VT_RELEASE_TEST_KEY_DIR"], "minisign.key")
        comment = f"timestamp:{int(time.time())}\tfile:{name}\thashed\tpackage:veltro-tessera\tversion:{signed_version}"
        subprocess.run(["minisign", "-S", "-s", key, "-m", artifact, "-x", artifact + ".minisig", "-t", comment],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        with open(artifact + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        if tamper:
            with open(artifact, "wb") as f:
                f.write(data + b"!")
        url = f"https://github.com/veltro/veltro-tessera/releases/download/v9.9.9/{name}"
        with open(os.path.join(feed, "latest.json"), "w") as f:
            json.dump({"version": "v9.9.9", "notes": "Test release", "pub_date": "2026-12-01T10:00:00Z",
                       "platforms": {"linux-x86_64": {"url": url, "signature": signature}}}, f)
        return url

    def update_outcome(self, binary=None, env=None, while_prompted=None):
        """Runs the program until its update has failed; `while_prompted` runs
        while the recording pkexec holds its prompt."""
        p = self.start(binary=binary, env=env)
        p.window()
        p.wait_line("[updater] found 2.0.6 -> 9.9.9, downloading…")
        if while_prompted:
            calls = wait_for(lambda: self.pkexec_calls(), 30, what="the privilege prompt")
            while_prompted(calls[-1].rsplit(" ", 1)[1])
            os.remove(os.path.join(self.sandbox.dir, "prompt-held"))
        failed = wait_for(lambda: [l for l in p.lines() if l.startswith("[updater] install failed: ")], 30,
                          what="the end of the install")
        # The program stays usable: a failed update leaves it running with its window.
        self.assertTrue(p.alive())
        self.assertTrue(p.window_visible())
        self.assertEqual(p.terminate(), 0)
        return failed[0][len("[updater] install failed: "):]

    def test_the_update_check_reads_the_signed_release_feed(self):
        testkey = os.environ["VT_PROGRAM_TESTKEY"]
        self.publish_release("notes.txt", b"not an installer\n")
        # Fetched over verified TLS, signature good: only the format is wrong.
        self.assertEqual(self.update_outcome(testkey), "invalid updater binary format")
        self.assertTrue(self.sandbox.served("github.com", "/veltro/veltro-tessera/releases/download/v9.9.9/notes.txt"))
        # A Windows installer, signed: refused on Linux, and the program runs on.
        self.publish_release("veltro-setup.exe", b"MZ" + b"\0" * 4096)
        self.assertEqual(self.update_outcome(testkey), "the update is a Windows installer, which cannot be installed here")
        self.publish_release("notes.txt", b"not an installer\n")
        # The shipped program trusts its own key only.
        self.assertEqual(self.update_outcome(),
                         "The signature was created with a different key than the one provided")
        # Bytes changed after signing.
        self.publish_release("notes.txt", b"not an installer\n", tamper=True)
        self.assertEqual(self.update_outcome(testkey), "The signature verification failed")

    def debian_package(self, name, version):
        root = os.path.join(self.sandbox.dir, f"pkg-{name}-{version}")
        os.makedirs(os.path.join(root, "DEBIAN"))
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write(f"Package: {name}\nVersion: {version}\nArchitecture: amd64\n"
                    "Maintainer: Test <test@example.org>\nDescription: test release\n")
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, root + ".deb"], check=True,
                       capture_output=True)
        with open(root + ".deb", "rb") as f:
            return f.read()

    def package_tools(self, pkexec_status, hold_prompt=False):
        """The system's side of a package update, in the sandbox's own mounts:
        a pkexec at /usr/bin/pkexec (the program runs it by that path) that
        records its arguments, ends with `pkexec_status` when not 0 (the prompt
        refused) and else runs what it was given as root, after holding its
        "prompt" while the file prompt-held exists; the test-key build's
        helper at /usr/libexec/veltro-tessera/install-update; an apt-get at
        /usr/bin/apt-get that records its arguments and keeps the package it
        was handed, after which the feed offers nothing newer any more."""
        bin_dir = os.path.join(self.sandbox.dir, "fake-bin")
        status = os.path.join(self.sandbox.dir, "pkexec-status")
        with open(status, "w") as f:
            f.write(str(pkexec_status))
        if hold_prompt:
            open(os.path.join(self.sandbox.dir, "prompt-held"), "w").close()
        if os.path.isdir(bin_dir):
            return
        os.makedirs(bin_dir)
        feed = os.path.join(self.sandbox.dir, "feed")
        with open(os.path.join(feed, "latest.json")) as f:
            installed = json.load(f)
        installed["version"] = "2.0.6"  # as released: nothing newer than the program
        with open(os.path.join(self.sandbox.dir, "latest-installed.json"), "w") as f:
            json.dump(installed, f)
        scripts = {
            "pkexec": f"""#!/bin/sh
printf '%s\\n' "$*" >> {self.sandbox.dir}/pkexec-calls
status=$(cat {status})
[ "$status" -eq 0 ] || exit "$status"
while [ -e {self.sandbox.dir}/prompt-held ]; do sleep 0.1; done
exec "$@"
""",
            "apt-get": f"""#!/bin/sh
printf '%s\\n' "$*" >> {self.sandbox.dir}/apt-get-calls
for last; do :; done
cp "$last" {self.sandbox.dir}/handed.deb
cp {self.sandbox.dir}/latest-installed.json {feed}/latest.json
""",
        }
        for name, text in scripts.items():
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        libexec = os.path.join(self.sandbox.dir, "fake-libexec")
        os.makedirs(os.path.join(libexec, "veltro-tessera"))
        shutil.copy(os.environ["VT_HELPER_TESTKEY"], os.path.join(libexec, "veltro-tessera", "install-update"))
        for lower, target in ((bin_dir, "/usr/bin"), (libexec, "/usr/libexec")):
            subprocess.run(["mount", "-t", "overlay", "overlay", "-o", f"lowerdir={lower}:{target}", target],
                           check=True)
        # Where the helper stages its copy: root's own, not the machine's.
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/cache"], check=True)

    def calls(self, tool):
        try:
            with open(os.path.join(self.sandbox.dir, f"{tool}-calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def pkexec_calls(self):
        return self.calls("pkexec")

    def test_a_debian_package_update_installs_through_pkexec_and_restarts(self):
        testkey = os.environ["VT_PROGRAM_TESTKEY"]
        name = "veltro-tessera_9.9.9_amd64.deb"
        package = self.debian_package("veltro-tessera", "9.9.9")
        older = self.debian_package("veltro-tessera", "2.0.5")
        # An older release, genuinely signed, offered as 9.9.9: refused before it is downloaded.
        url = self.publish_release(name, older, signed_version="2.0.5")
        self.package_tools(0)
        self.assertEqual(self.update_outcome(testkey),
                         f"The update's signature is for veltro-tessera 2.0.5 ({name}), not for veltro-tessera "
                         f"9.9.9 ({name}) as the release feed says, so the update was not installed")
        self.assertFalse(self.sandbox.served("github.com", url.removeprefix("https://github.com")))
        # Signed as this program's, but not the program's own package: refused before any prompt.
        self.publish_release(name, self.debian_package("veltro-other", "9.9.9"))
        self.assertEqual(self.update_outcome(testkey),
                         "the update's package is veltro-other 9.9.9, not veltro-tessera 9.9.9 as the release "
                         "feed says, so it was not installed")
        self.assertEqual(self.pkexec_calls(), [])
        self.publish_release(name, package)
        self.package_tools(126)

        # Run from the build tree: not ours to replace.
        failed = self.update_outcome(testkey)
        self.assertTrue(failed.startswith(f"this copy ({testkey}) was not installed from the veltro-tessera package"),
                        failed)
        self.assertEqual(self.pkexec_calls(), [])

        # Installed from the package (as far as dpkg tells), the prompt refused: still running as before.
        info = os.path.join(self.sandbox.dir, "dpkg-info")
        os.makedirs(info)
        with open(os.path.join(info, "veltro-tessera.list"), "w") as f:
            f.write(f"/.\n{os.path.dirname(testkey)}\n{testkey}\n")
        subprocess.run(["mount", "--bind", info, "/var/lib/dpkg/info"], check=True)
        self.assertEqual(self.update_outcome(testkey),
                         "the administrator password was not given, so the update was not installed")
        [call] = self.pkexec_calls()
        helper, staged = call.rsplit(" ", 1)
        with open(os.path.join(self.sandbox.dir, "feed", name + ".minisig"), "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        self.assertEqual(helper, "/usr/libexec/veltro-tessera/install-update --version 9.9.9 "
                                 f"--file {name} --signature {signature}")
        self.assertTrue(staged.endswith("/veltro-update.deb"), staged)
        self.assertFalse(os.path.exists(staged), "the staged package is removed after the install")

        # The user's staged package swapped while the prompt is up, for bytes of
        # its own or for the older signed release: the helper installs nothing.
        for swapped in (b"!<arch>\nsomething else", older):
            def swap(path, data=swapped):
                with open(path + ".new", "wb") as f:
                    f.write(data)
                os.replace(path + ".new", path)
            self.package_tools(0, hold_prompt=True)
            self.assertEqual(self.update_outcome(testkey, while_prompted=swap),
                             "the package could not be installed (exit status 3): The signature verification failed")
        self.assertEqual(self.calls("apt-get"), [])

        # Installed: the helper hands apt its own copy, and the program restarts in place.
        self.package_tools(0)
        p = self.start(binary=testkey)
        p.window()
        p.wait_line("[updater] found 2.0.6 -> 9.9.9, downloading\u2026")
        served = len(self.sandbox.served("www.ostrum.com", "/tessera"))
        wait_for(lambda: len(self.sandbox.served("www.ostrum.com", "/tessera")) > served, 30,
                 what="the restarted program's page")
        wait_for(lambda: len(self.sandbox.served("github.com", "/veltro/veltro-tessera/releases/latest/")) >= 8,
                 30, what="the restarted program's update check")
        p.window()
        self.assertTrue(p.alive())
        self.assertEqual(len(self.pkexec_calls()), 4)
        [apt] = self.calls("apt-get")
        self.assertRegex(apt, r"^install -y --no-remove /var/cache/veltro-tessera/update\.\w{6}/update\.deb$")
        with open(os.path.join(self.sandbox.dir, "handed.deb"), "rb") as f:
            self.assertEqual(f.read(), package)
        self.assertFalse(os.listdir("/var/cache/veltro-tessera"), "the helper's copy is removed")
        self.assertFalse([l for l in p.lines() if l.startswith("[updater] install failed")])
        self.assertEqual(p.terminate(), 0)

    def instance_socket(self):
        return os.path.join(os.environ["XDG_RUNTIME_DIR"], "com.veltro.veltro-tessera.sock")

    def test_one_program_per_user_however_it_is_started(self):
        # Two starts at the same moment: one program, the other hands over and ends with 0.
        a, b = self.start(), self.start()
        first = wait_for(lambda: [p for p in (a, b) if not p.alive()], 30, what="one of two starts to end")
        [running] = [p for p in (a, b) if p not in first]
        self.assertEqual(first[0].proc.returncode, 0)
        running.window()
        time.sleep(1.0)
        self.assertTrue(running.alive())
        self.assertEqual(len(Program._visible_windows()), 1)

        # Killed: the socket stays behind, and the next start is the first all the same.
        running.kill()
        self.assertTrue(os.path.exists(self.instance_socket()))
        again = self.start("--start-minimised")
        again.wait_line("[cookies] no persisted cookies")
        self.assertTrue(again.alive())
        self.assertFalse(again.window_visible())

        # Another user cannot reach it: first the socket's mode keeps them out, and
        # with the mode opened up the program itself drops them unheard.
        if os.geteuid() == 0:
            probe = ("import socket,sys,os; os.setgid(65534); os.setuid(65534)\n"
                     "s=socket.socket(socket.AF_UNIX)\n"
                     "try: s.connect(sys.argv[1])\n"
                     "except PermissionError: print('refused by mode'); sys.exit()\n"
                     "try:\n"
                     "    s.sendall(b'veltro-instance-1\\0/\\0'); s.shutdown(socket.SHUT_WR); r = s.recv(1)\n"
                     "except OSError: r = b''\n"
                     "print('answered' if r else 'dropped')\n")
            other = lambda: run_as_other(probe, self.instance_socket())  # noqa: E731
            self.assertEqual(other(), "refused by mode")
            for folder in (self.sandbox.dir, os.environ["XDG_RUNTIME_DIR"]):
                os.chmod(folder, 0o755)
            os.chmod(self.instance_socket(), 0o777)
            self.assertEqual(other(), "dropped")
            time.sleep(1.0)
            self.assertFalse(again.window_visible(), "another user's start showed the window")
            # A runtime folder open to others is not used at all: back to the user's own.
            os.chmod(os.environ["XDG_RUNTIME_DIR"], 0o700)
        # The user's own second start shows it.
        self.assertEqual(self.start().proc.wait(30), 0)
        wait_for(again.window_visible, 10, what="the window shown by a second start")
        self.assertEqual(again.terminate(), 0)

    def test_starts_with_and_without_a_runtime_folder_are_one_program(self):
        # As from ssh, su or cron: the same data folder, no runtime folder.
        bare = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
        for first_env, second_env in ((None, bare), (bare, None)):
            first = self.start(env=first_env)
            first.window()
            self.assertEqual(self.start(env=second_env).proc.wait(30), 0, "the second start hands over")
            time.sleep(0.5)
            self.assertTrue(first.alive())
            self.assertEqual(len(Program._visible_windows()), 1)
            self.assertEqual(first.terminate(), 0)

    def start_tray_watcher(self, name="watcher"):
        """A status notifier watcher on the session bus; returns its record
        file: one JSON line per item registered or gone."""
        log = os.path.join(self.sandbox.dir, f"{name}.jsonl")
        watcher = subprocess.Popen([TRAY_PEER, "watch", log], stdout=subprocess.PIPE, text=True)
        self.addCleanup(watcher.stdout.close)
        self.addCleanup(watcher.wait, 10)
        self.addCleanup(watcher.terminate)
        self.assertEqual(watcher.stdout.readline().strip(), "watcher: ready")
        return log

    @staticmethod
    def tray_records(log, key):
        try:
            with open(log) as f:
                return [r[key] for r in map(json.loads, f) if key in r]
        except FileNotFoundError:
            return []

    def registered_item(self, log, program):
        services = wait_for(lambda: self.tray_records(log, "registered"), 30, what="the tray item registered")
        self.assertEqual(services, [f"org.kde.StatusNotifierItem-{program.proc.pid}-1"])
        return services[0]

    @staticmethod
    def tray_menu(service):
        return json.loads(subprocess.run([TRAY_PEER, "layout", service], check=True, capture_output=True,
                                         text=True).stdout)

    @staticmethod
    def gdbus(service, path, method, *args):
        return subprocess.run(["gdbus", "call", "--session", "--dest", service, "--object-path", path, "--method",
                               method, *args], check=True, capture_output=True, text=True).stdout

    def test_the_tray_item_shows_the_window_and_carries_the_menu(self):
        log = self.start_tray_watcher()
        p = self.start("--start-minimised")
        service = self.registered_item(log, p)
        p.wait_line("[cookies] no persisted cookies", 60)
        self.assertFalse(p.window_visible())
        # A left click on the icon in the panel.
        self.gdbus(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0", "0")
        p.window(10)

        menu = self.tray_menu(service)
        ids = {}
        for i, entry in enumerate(menu):
            ids[entry.pop("label", f"separator {i}")] = entry.pop("id")
        self.assertEqual(len(set(ids.values())), len(menu), "one id per entry")
        self.assertEqual(menu, [{}, {"type": "separator"}, {"toggle-type": "checkmark", "toggle-state": 0},
                                {"type": "separator"}, {}, {}, {"type": "separator"}, {}, {"enabled": False}, {}])
        self.assertEqual([k for k in ids if not k.startswith("separator")],
                         ["Show Veltro Tessera", "Start Minimised", "Refresh", "Sign Out", "Check for Updates",
                          "Version 2.0.6", "Quit"])

        def start_minimised_state():
            entry = [e for e in self.tray_menu(service) if e["id"] == ids["Start Minimised"]]
            return entry[0]["toggle-state"]

        self.gdbus(service, MENU_PATH, "com.canonical.dbusmenu.Event", str(ids["Start Minimised"]), "clicked",
                   "<0>", "0")
        wait_for(lambda: start_minimised_state() == 1, 10, what="Start Minimised checked in the menu")
        self.assertIs(self.sandbox.settings()["startMinimised"], True)
        autostart = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "veltro-tessera.desktop")
        self.assertTrue(os.path.exists(autostart), "the autostart entry")

        self.gdbus(service, MENU_PATH, "com.canonical.dbusmenu.Event", str(ids["Quit"]), "clicked", "<0>", "0")
        self.assertEqual(p.proc.wait(30), 0)
        wait_for(lambda: self.tray_records(log, "unregistered") == [service], 10, what="the item gone from the bus")
        owned = self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                           service)
        self.assertEqual(owned.strip(), "(false,)")

    def test_a_tray_watcher_that_comes_later_gets_the_item(self):
        p = self.start()
        p.window()
        p.wait_line("[cookies] no persisted cookies", 60)
        log = self.start_tray_watcher()
        service = self.registered_item(log, p)
        self.assertEqual(self.tray_menu(service)[0]["label"], "Show Veltro Tessera")
        self.assertEqual(p.terminate(), 0)

    def test_the_tray_sign_out_forgets_the_session(self):
        log = self.start_tray_watcher()
        p = self.signed_in_program()
        service = self.registered_item(log, p)
        ids = {e["label"]: e["id"] for e in self.tray_menu(service) if "label" in e}
        def signed_out_pages():
            return len([r for r in self.sandbox.served("www.ostrum.com", "/tessera") if "user=standin-user" not in r])

        before = signed_out_pages()
        frames = len(self.sandbox.served("login.veltro.com", "/signin"))
        self.gdbus(service, MENU_PATH, "com.canonical.dbusmenu.Event", str(ids["Sign Out"]), "clicked", "<0>", "0")

        def stored():
            with open(os.path.join(self.sandbox.data, "cookies.json")) as f:
                return f.read()

        wait_for(lambda: stored() == "[]", 20, what='cookies.json holding "[]"')
        # Back on the app's start, which leads to the service signed out and its sign-in frame.
        wait_for(lambda: len(self.sandbox.served("login.veltro.com", "/signin")) > frames, 30,
                 what="the sign-in frame again")
        wait_for(lambda: signed_out_pages() > before, 30, what="the service page signed out")
        self.assertEqual(p.terminate(), 0)
        self.assertEqual(stored(), "[]")
        again = self.start()
        again.wait_line("[cookies] no persisted cookies")
        self.assertEqual(again.terminate(), 0)

    def test_wayland_smoke(self):
        socket = "vt-wayland"
        weston = subprocess.Popen(["weston", "--backend=headless-backend.so", f"--socket={socket}", "--idle-time=0"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            runtime = os.environ["XDG_RUNTIME_DIR"]
            wait_for(lambda: os.path.exists(os.path.join(runtime, socket)), 20, what="the compositor")
            env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
            env.update(WAYLAND_DISPLAY=socket, GDK_BACKEND="wayland")
            p = self.start(env=env)
            self.service_page_served()
            p.wait_line("[cookies] no persisted cookies")
            time.sleep(1.0)
            self.assertTrue(p.alive())
            self.assertEqual(p.terminate(), 0)
        finally:
            weston.terminate()
            weston.wait(10)


if __name__ == "__main__":
    unittest.main(verbosity=2)

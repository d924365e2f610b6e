"""Driving the real program from outside, as a user would: starting and
ending it, clicking and typing with xdotool, reading the files it writes and
its standard error, and looking at screenshots. Runs inside scripts/sandbox."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time

APP_ID = "com.veltro.veltro-tessera"
TITLE = "Veltro Tessera"


def wait_for(check, timeout=30.0, interval=0.1, what="a condition"):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def run(*cmd, check=True):
    return subprocess.run(cmd, check=check, capture_output=True, text=True).stdout


class Sandbox:
    """What the sandbox gives: its folder, the stand-in's request log and the
    recorded default-handler calls."""

    def __init__(self):
        self.dir = os.environ["VT_SANDBOX"]
        self.home = os.environ["HOME"]
        self.data = os.path.join(os.environ["XDG_DATA_HOME"], APP_ID)
        self.downloads = os.path.join(self.home, "Downloads")

    def _lines(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def requests(self):
        return self._lines("standin.log")

    def served(self, host, path_prefix):
        return [r for r in self.requests() if re.match(rf"GET {re.escape(host)} {re.escape(path_prefix)}", r)]

    def _standin_answers(self):
        try:
            socket.create_connection(("127.0.0.1", 443), timeout=1).close()
            return True
        except OSError:
            return False

    def stop_standin(self):
        with open(os.path.join(self.dir, "standin.pid")) as f:
            os.kill(int(f.read()), signal.SIGTERM)
        wait_for(lambda: not self._standin_answers(), 10, what="the stand-in stopped")

    def start_standin(self):
        run(os.path.join(self.dir, "bin", "standin"))
        wait_for(self._standin_answers, 20, what="the stand-in started")

    def opened_urls(self):
        return self._lines("opened-urls")

    def cookies(self):
        with open(os.path.join(self.data, "cookies.json")) as f:
            return json.load(f)

    def settings(self):
        with open(os.path.join(self.data, "settings.json")) as f:
            return json.load(f)


class Program:
    """One run of the program binary."""

    count = 0

    def __init__(self, sandbox, *args, env=None, binary=None):
        Program.count += 1
        self.sandbox = sandbox
        self.err_path = os.path.join(sandbox.dir, f"program-{Program.count}.err")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([binary or os.environ["VT_PROGRAM"], *args], stderr=self.err, stdout=subprocess.DEVNULL,
                                     env=env)
        self._window = None

    def lines(self):
        with open(self.err_path) as f:
            return [l for l in f.read().splitlines() if l.startswith("[")]

    def wait_line(self, line, timeout=30.0):
        return wait_for(lambda: line in self.lines(), timeout, what=f"the line {line!r}")

    def alive(self):
        return self.proc.poll() is None

    @staticmethod
    def _visible_windows():
        return run("xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$", check=False).split()

    def window(self, timeout=30.0):
        self._window = wait_for(lambda: (self._visible_windows() or [None])[-1], timeout,
                                what="the program's window")
        return self._window

    def window_visible(self):
        return bool(self._visible_windows())

    def geometry(self):
        out = run("xdotool", "getwindowgeometry", "--shell", self._window or self.window())
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return {k: int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}

    def click(self, x, y, repeat=1):
        w = self._window or self.window()
        run("xdotool", "mousemove", "--window", w, str(x), str(y), "sleep", "0.1",
            "click", "--repeat", str(repeat), "--delay", "60", "1")

    def drag(self, x, y, dx, dy):
        w = self._window or self.window()
        run("xdotool", "mousemove", "--window", w, str(x), str(y), "mousedown", "1", "sleep", "0.1",
            "mousemove_relative", "--", str(dx // 3), str(dy // 3), "sleep", "0.1",
            "mousemove_relative", "--", str(dx - dx // 3), str(dy - dy // 3), "sleep", "0.2",
            "mouseup", "1", "sleep", "0.3")

    def key(self, *keys):
        run("xdotool", "key", "--clearmodifiers", *keys)

    def type(self, text):
        run("xdotool", "type", "--delay", "20", text)

    def terminate(self, timeout=30.0):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout)

    def kill(self):
        self.proc.kill()
        return self.proc.wait(10)

    def close(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait(10)
        self.err.close()


def screenshot(sandbox, name):
    path = os.path.join(sandbox.dir, "shots", f"{name}.png")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    run("import", "-window", "root", path)
    return path


def colour_share(path, colour, region=None):
    """The share of pixels of exactly `colour` ("#rrggbb") in the image or in a
    region "WxH+X+Y" of it."""
    crop = ["-crop", region, "+repage"] if region else []
    out = run("convert", path, *crop, "-fill", "black", "+opaque", colour, "-fill", "white", "-opaque", colour,
              "-format", "%[fx:mean]", "info:")
    return float(out.strip())


def keep_artifacts(sandbox, test_name):
    """Copies the screenshots and logs of a failed test where CI keeps them."""
    target = os.path.join(os.environ.get("VT_E2E_ARTIFACTS", "build/e2e-artifacts"), test_name)
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target, exist_ok=True)
    for name in os.listdir(sandbox.dir):
        src = os.path.join(sandbox.dir, name)
        if name == "shots":
            shutil.copytree(src, os.path.join(target, "shots"), dirs_exist_ok=True)
        elif name.endswith((".err", ".log")) or name == "opened-urls":
            shutil.copy(src, target)
    return target

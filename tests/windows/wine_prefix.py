"""What the Windows end-to-end tests share: the test's own Wine prefix
(VT_WINE_PREFIX) and the commands run in it, paths as Windows programs name
them, and waiting for what a program does after the command that started it
has returned.

Needs VT_SOURCE_DIR, VT_WINE_PREFIX and VT_WORK.
"""

import os
import pathlib
import subprocess
import time

SOURCE = pathlib.Path(os.environ["VT_SOURCE_DIR"])
PREFIX = pathlib.Path(os.environ["VT_WINE_PREFIX"])
WORK = pathlib.Path(os.environ["VT_WORK"])
WINE_RUN = SOURCE / "scripts" / "wine-run"


def failed(args, done):
    return AssertionError(f"{args[0]} failed ({done.returncode}): {done.stdout}{done.stderr}")


def run(*args):
    """A command on the host that must succeed."""
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise failed(args, done)
    return done


def wine(*args, check=True, env=None):
    """A command in the prefix; with check, one that must succeed."""
    done = subprocess.run([str(WINE_RUN), str(PREFIX), *map(str, args)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=300, env={**os.environ, **(env or {})})
    if check and done.returncode != 0:
        raise failed(args, done)
    return done


def end_wine():
    """The prefix's server and services belong to this test's display: they end with it."""
    subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(PREFIX)},
                   stdin=subprocess.DEVNULL, capture_output=True, check=False)


def wait_for(predicate, what, seconds=120):
    """The predicate's first true value; the test fails when none comes in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def windows_path(path):
    """How Windows programs in the prefix name a host file."""
    return "Z:" + str(path).replace("/", "\\")


def drive_c_path(path):
    """How Windows programs in the prefix name a file on its C: drive."""
    return "C:\\" + str(path.relative_to(PREFIX / "drive_c")).replace("/", "\\")


def install_dir(product):
    """Where a per-user installer put the product; None before it has."""
    found = list(PREFIX.glob(f"drive_c/users/*/AppData/Local/Programs/{product}"))
    return found[0] if found else None

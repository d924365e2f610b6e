"""A timeline of the program's first second: the marks it writes with
VT_TIMELINE set, in milliseconds from exec, up to the service page painted
(the stand-in's /painted), first start and signed in, median of a few
rounds. Runs inside scripts/sandbox:

    scripts/sandbox -- python3 bench/startup/timeline.py --program FILE [--rounds N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import end_tree, fresh_home, painted_count, signed_in  # noqa: E402


def one_start(program, signed):
    home, env = fresh_home()
    if signed:
        signed_in(home)
    env["VT_TIMELINE"] = "1"
    err_path = os.path.join(home, "stderr")
    before = painted_count()
    with open(err_path, "w") as err:
        t0 = time.monotonic() * 1000
        proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=err)
    try:
        while painted_count() <= before:
            if time.monotonic() * 1000 - t0 > 90000 or proc.poll() is not None:
                raise RuntimeError("the page was never painted")
            time.sleep(0.002)
        painted = time.monotonic() * 1000 - t0
        time.sleep(0.5)
    finally:
        end_tree(proc)
    marks = {}
    with open(err_path) as f:
        for line in f:
            if line.startswith("[timeline] "):
                _, ms, what = line.rstrip("\n").split(" ", 2)
                marks.setdefault(what, float(ms) - t0)
    shutil.rmtree(home, ignore_errors=True)
    marks["service page painted"] = painted
    return marks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with open("/proc/loadavg") as f:
        print(f"load average at the start: {' '.join(f.read().split()[:3])}")
    for title, signed in (("first start", False), ("signed in", True)):
        runs = [one_start(args.program, signed) for _ in range(args.rounds)]
        names = sorted({n for r in runs for n in r}, key=lambda n: statistics.median(r[n] for r in runs if n in r))
        print(f"{title} (ms from exec, median of {args.rounds}; min–max):")
        for name in names:
            values = [r[name] for r in runs if name in r]
            print(f"  {statistics.median(values):7.0f}  ({min(values):.0f}–{max(values):.0f})  {name}")


if __name__ == "__main__":
    main()

"""Which threads wake while a contender idles on the stand-in's page: CPU
time and voluntary context switches (wake-ups) per thread over an idle
period, for the whole process tree. Runs inside scripts/sandbox
(bench/startup/threads does that):

    threads.py [--seconds S] [--signed-in] -- COMMAND [ARG...]
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import descendants, end_tree, fresh_home, painted_count, signed_in  # noqa: E402


def comm(path):
    try:
        with open(f"{path}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def threads(pids):
    """(process, thread, tid) -> (CPU ticks, voluntary switches)."""
    out = {}
    for pid in pids:
        process = comm(f"/proc/{pid}")
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            base = f"/proc/{pid}/task/{tid}"
            try:
                with open(f"{base}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"{base}/status") as f:
                    switches = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt"))
            except (OSError, StopIteration):
                continue
            out[(process, comm(base), int(tid))] = (int(fields[11]) + int(fields[12]), switches)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=5.0, help="seconds after the page is painted")
    parser.add_argument("--signed-in", action="store_true", help="start with a stored sign-in")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    home, env = fresh_home()
    if args.signed_in:
        signed_in(home)
    before = painted_count()
    proc = subprocess.Popen(args.command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 90
        while painted_count() <= before:
            if time.monotonic() > deadline or proc.poll() is not None:
                sys.exit("threads: the page was never painted")
            time.sleep(0.01)
        time.sleep(args.settle)
        pids = descendants(proc.pid)
        first, t0 = threads(pids), time.monotonic()
        time.sleep(args.seconds)
        last, wall = threads(pids), time.monotonic() - t0
    finally:
        end_tree(proc)
        shutil.rmtree(home, ignore_errors=True)

    tick = os.sysconf("SC_CLK_TCK")
    rows = []
    for key, (cpu, switches) in last.items():
        cpu0, switches0 = first.get(key, (0, 0))
        rows.append((100.0 * (cpu - cpu0) / tick / wall, (switches - switches0) / wall, key))
    rows.sort(key=lambda r: (-r[0], -r[1]))
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"{' '.join(args.command)}: {wall:.0f} s idle, load {load}")
    print(f"{'process':16} {'thread':16} {'tid':>7} {'CPU % of a core':>16} {'wake-ups/s':>11}")
    for cpu, rate, (process, thread, tid) in rows:
        if cpu or rate:
            print(f"{process:16} {thread:16} {tid:7} {cpu:16.3f} {rate:11.2f}")
    print(f"{'total':41} {sum(r[0] for r in rows):16.3f} {sum(r[1] for r in rows):11.2f}")


if __name__ == "__main__":
    main()

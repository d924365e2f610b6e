"""An hour of the real program idling signed in on the stand-in's page: PSS
of the process tree, its threads and its memory mappings, sampled every
minute, with a verdict. Runs inside scripts/sandbox (bench/idle-hour/run
does that).

PSS divides the engine's shared library pages among every process that maps
them, so another WebKitGTK program starting or ending on the machine moves
ours by tens of MiB: run it alone. The anonymous part (the "anon" column)
does not move with other processes, and is what a leak raises."""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "startup"))
from run import (URL, descendants, end_tree, floor_signed_in, fresh_home, painted_count, pss_kib,  # noqa: E402
                 signed_in, sum_over)

PSS_GROWTH_KIB = 2 * 1024


def count_threads(pids):
    total = 0
    for pid in pids:
        try:
            total += len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            pass
    return total


def anon_pss_kib(pids):
    return sum_over(pids, "smaps_rollup",
                    lambda f: sum(int(line.split()[1]) for line in f if line.startswith("Pss_Anon:")))


def count_mappings(pids):
    return sum_over(pids, "maps", lambda f: sum(1 for _ in f))


def merged_regions(lines):
    """The mappings with neighbouring anonymous ones of the same access
    merged. The engine's allocators mark the pages they give back as not to
    be dumped (madvise), which splits one region into many entries without
    mapping anything new; a leak of mappings adds address ranges."""
    count, last = 0, None
    for line in lines:
        fields = line.split()
        start, end = (int(x, 16) for x in fields[0].split("-"))
        anonymous = len(fields) < 6 and fields[4] == "0"
        key = (fields[1], anonymous)
        if not (anonymous and last and last[0] == start and last[1] == key):
            count += 1
        last = (end, key)
    return count


def count_regions(pids):
    return sum_over(pids, "maps", merged_regions)


def keep_maps(folder, minute, pids):
    os.makedirs(folder, exist_ok=True)
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                name = os.path.basename(f.read().split(b"\0")[0].decode(errors="replace")) or "?"
            shutil.copyfile(f"/proc/{pid}/maps", os.path.join(folder, f"{minute:05.1f}-{pid}-{name}.maps"))
        except OSError:
            pass


def verdict(samples, warmup):
    """samples: (minute, PSS KiB, threads, mappings, regions). Lines saying
    what held."""
    settled = [s for s in samples if s[0] >= warmup]
    if len(settled) < 2:
        return False, [f"FAIL: fewer than two samples after minute {warmup}"]
    base = settled[0]
    growth = max(s[1] for s in settled) - base[1]
    lines, ok = [], True
    good = growth <= PSS_GROWTH_KIB
    ok &= good
    lines.append(f"{'pass' if good else 'FAIL'}: PSS grew {growth / 1024:.1f} MiB after minute {base[0]} "
                 f"(at most {PSS_GROWTH_KIB // 1024} MiB)")
    # A worker thread (its stack and guard page two mappings) that comes and
    # goes between samples is work; a leak raises even the lowest count, so
    # the lowest of the last quarter must not be above the first sample.
    for index, what in ((2, "threads"), (4, "regions (mappings, split ones merged)")):
        values = [s[index] for s in settled]
        tail = values[-max(1, len(values) // 4):]
        good = min(tail) <= values[0]
        ok &= good
        lines.append(f"{'pass' if good else 'FAIL'}: {what} {values[0]} at minute {base[0]}, lowest of the "
                     f"last quarter {min(tail)} (min {min(values)}, max {max(values)})")
    raw = [s[3] for s in settled]
    lines.append(f"mappings as the kernel lists them: {raw[0]} at minute {base[0]}, {raw[-1]} at the end "
                 f"(min {min(raw)}, max {max(raw)})")
    return ok, lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--minimal", action="store_true",
                        help="the program is the start-up bench's minimal window: run it signed in, with "
                        "acceleration off, for the engine's own figures")
    parser.add_argument("--minutes", type=float, default=60.0)
    parser.add_argument("--interval", type=float, default=60.0, help="seconds between samples")
    parser.add_argument("--warmup", type=float, default=5.0, help="minutes before growth counts")
    parser.add_argument("--maps", help="a folder that keeps every process's mappings at every sample, "
                        "to tell what a change in their count is")
    args = parser.parse_args()

    home, env = fresh_home()
    if args.minimal:
        floor_signed_in(home)
        command = [args.program, URL, "never", os.path.join(home, "cookies.txt")]
    else:
        signed_in(home)
        command = [args.program]
    before = painted_count()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    samples = []
    try:
        t0 = time.monotonic()
        while painted_count() <= before:
            if time.monotonic() - t0 > 90 or proc.poll() is not None:
                sys.exit("idle-hour: the page was never painted")
            time.sleep(0.05)
        print(f"{'minute':>6} {'PSS MiB':>8} {'anon':>6} {'threads':>8} {'mappings':>9} {'regions':>8} load",
              flush=True)
        while True:
            minute = (time.monotonic() - t0) / 60
            if proc.poll() is not None:
                sys.exit(f"idle-hour: the program ended at minute {minute:.1f}")
            pids = descendants(proc.pid)
            sample = (round(minute, 1), pss_kib(pids), count_threads(pids), count_mappings(pids),
                      count_regions(pids))
            samples.append(sample)
            if args.maps:
                keep_maps(args.maps, sample[0], pids)
            with open("/proc/loadavg") as f:
                load = " ".join(f.read().split()[:3])
            anon = anon_pss_kib(pids) / 1024
            print(f"{sample[0]:6.1f} {sample[1] / 1024:8.1f} {anon:6.1f} {sample[2]:8} {sample[3]:9} "
                  f"{sample[4]:8} {load}", flush=True)
            if minute >= args.minutes:
                break
            time.sleep(max(0.0, min(args.interval, (args.minutes - minute) * 60)))
    finally:
        end_tree(proc)
        shutil.rmtree(home, ignore_errors=True)
    ok, lines = verdict(samples, args.warmup)
    print("\n".join(lines))
    print("PASS" if ok else "FAIL")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

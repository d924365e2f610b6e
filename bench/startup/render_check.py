"""Does turning the engine's hardware acceleration off lose anything visible?
Shows the stand-in's gallery page (text, gradients, shadows, transforms,
opacity, a fixed header, SVG, canvas, an inner scroll pane) in the minimal
window with the default policy and with acceleration off, scrolls both the
same way, and compares the screenshots pixel by pixel. Runs inside
scripts/sandbox (bench/startup/render-check does that)."""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import end_tree, fresh_home, painted_count  # noqa: E402

URL = "https://www.ostrum.com/gallery"
# Where the inner pane is, in window coordinates, and the page's middle.
INNER = (120, 48 + 16 + 84 + 16 + 80)
MIDDLE = (640, 500)
# Wheel clicks at a place, or keys; keys end at the same offset in both runs
# however the wheel's smooth scrolling was coalesced.
STEPS = [("top", None, 0), ("inner-pane", INNER, 3), ("wheel", MIDDLE, 6), ("page-down", "Page_Down", 3),
         ("bottom", "End", 1)]


def sh(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def shots(minimal, policy, out_dir):
    home, env = fresh_home()
    before = painted_count()
    args = [minimal, URL] + (["never"] if policy == "never" else [])
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    paths = []
    try:
        deadline = time.monotonic() + 60
        while painted_count() <= before:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{policy}: the gallery was never painted")
            time.sleep(0.05)
        window = sh("xdotool", "search", "--sync", "--onlyvisible", "--pid", str(proc.pid)).split()[-1]
        time.sleep(1.0)
        for name, where, clicks in STEPS:
            if isinstance(where, str):
                sh("xdotool", "key", "--window", window, "--repeat", str(clicks), "--delay", "200", where)
                time.sleep(1.5)  # smooth scrolling settles
            elif clicks:
                sh("xdotool", "mousemove", "--window", window, str(where[0]), str(where[1]))
                sh("xdotool", "click", "--repeat", str(clicks), "--delay", "40", "5")
                time.sleep(1.5)
            path = os.path.join(out_dir, f"{policy}-{name}.png")
            sh("import", "-window", window, path)
            paths.append(path)
    finally:
        end_tree(proc)
        shutil.rmtree(home, ignore_errors=True)
    return paths


def differing(a, b):
    # compare prints the count of differing pixels on stderr and exits 1 when any differ.
    r = subprocess.run(["compare", "-metric", "AE", "-fuzz", "3%", a, b, "null:"], capture_output=True, text=True)
    count = float(r.stderr.split()[0])
    w, h = (int(v) for v in sh("identify", "-format", "%w %h", a).split())
    return count / (w * h)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    default = shots(args.minimal, "default", args.out)
    never = shots(args.minimal, "never", args.out)
    worst = 0.0
    print("| view | pixels that differ (3 % colour fuzz) |")
    print("|---|---|")
    for (name, _, _), a, b in zip(STEPS, default, never):
        share = differing(a, b)
        worst = max(worst, share)
        print(f"| {name} | {100 * share:.3f} % |")
    print(f"screenshots in {args.out}")
    # Antialiased edges of transformed shapes differ slightly; anything real is far more.
    return 0 if worst < 0.01 else 1


if __name__ == "__main__":
    sys.exit(main())

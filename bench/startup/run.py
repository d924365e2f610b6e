"""Start-up, memory and idle CPU of the program against what a user would pick
instead, all on the same stand-in page, in one run. Runs inside
scripts/sandbox (bench/startup/run does that).

Figures: time from exec to the service page painted (the page asks for
/painted two frames after its first paint), proportional set size of the
whole process tree once idle after load, CPU over an idle period, and the
stripped size of our binary.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

URL = "https://www.ostrum.com/tessera"
APP_ID = "com.veltro.veltro-tessera"
OURS = ("veltro-tessera, first start", "veltro-tessera, signed in")
FLOORS = ("minimal window, default settings", "minimal window, acceleration off",
          "minimal window, acceleration off, signed in")


def standin_log():
    """The stand-in's log, a request a line."""
    try:
        with open(os.path.join(os.environ["VT_SANDBOX"], "standin.log")) as f:
            return f.readlines()
    except FileNotFoundError:
        return []


def served_pages(start):
    """The service page's lines from line `start` on."""
    return [line for line in standin_log()[start:] if " /tessera " in line]


def painted_count():
    return sum(1 for line in standin_log() if " /painted " in line)


def descendants(root):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except OSError:
            continue
        ppid = int(text[text.rfind(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def sum_over(pids, name, count):
    """The sum of `count` over /proc/<pid>/<name> of each process still there."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/{name}") as f:
                total += count(f)
        except OSError:
            pass
    return total


def pss_kib(pids):
    return sum_over(pids, "smaps_rollup", lambda f: sum(int(line.split()[1]) for line in f if line.startswith("Pss:")))


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total


def end_tree(proc):
    pids = descendants(proc.pid)
    for pid in reversed(pids):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait(10)


class Contender:
    def __init__(self, name, command, prepare=None, signed_in=None):
        self.name, self.command, self.prepare, self.signed_in = name, command, prepare, signed_in


def fresh_home():
    home = tempfile.mkdtemp(prefix="bench-home-", dir=os.environ["VT_SANDBOX"])
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/.local/share", XDG_CONFIG_HOME=f"{home}/.config",
               XDG_CACHE_HOME=f"{home}/.cache")
    return home, env


def signed_in(home):
    """A stored sign-in for the program's second start (the stand-in accepts
    its own token form)."""
    folder = os.path.join(home, ".local/share", APP_ID)
    os.makedirs(folder, exist_ok=True)
    far = int(time.time()) + 30 * 86400
    cookies = [
        {"url": "https://www.ostrum.com/", "name": "X-VELTRO-DS-WEB-SESSION-TOKEN", "value": "standin-bench",
         "domain": ".ostrum.com", "path": "/", "secure": True, "httpOnly": True, "expirationDate": far,
         "sameSite": "no_restriction"},
        {"url": "https://veltro.com/", "name": "X-VELTRO-WEBAUTH-TOKEN", "value": "standin-bench",
         "domain": ".veltro.com", "path": "/", "secure": True, "httpOnly": True, "expirationDate": far,
         "sameSite": "no_restriction"},
    ]
    with open(os.path.join(folder, "cookies.json"), "w") as f:
        json.dump(cookies, f)


def floor_signed_in(home):
    """The same sign-in in the engine's own cookie store (Mozilla's text
    form) for the minimal window."""
    far = int(time.time()) + 30 * 86400
    with open(os.path.join(home, "cookies.txt"), "w") as f:
        f.write(f"#HttpOnly_.ostrum.com\tTRUE\t/\tTRUE\t{far}\tX-VELTRO-DS-WEB-SESSION-TOKEN\tstandin-bench\n"
                f"#HttpOnly_.veltro.com\tTRUE\t/\tTRUE\t{far}\tX-VELTRO-WEBAUTH-TOKEN\tstandin-bench\n")


def measure(contender, rounds, idle, cpu_seconds):
    starts, memory, cpu = [], [], None
    for i in range(rounds):
        home, env = fresh_home()
        if contender.prepare:
            contender.prepare(home)
        command = [a.replace("{home}", home) for a in contender.command]
        before = painted_count()
        logged = len(standin_log())
        t0 = time.monotonic()
        proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = t0 + 90
            while painted_count() <= before:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise RuntimeError(f"{contender.name}: the page was never painted")
                time.sleep(0.005)
            starts.append(time.monotonic() - t0)
            # A sign-in the engine did not take would compare another page.
            pages = served_pages(logged)
            if contender.signed_in is not None and (not pages or ("user=" in pages[-1]) != contender.signed_in):
                raise RuntimeError(f"{contender.name}: the page was served "
                                   f"{'signed out' if contender.signed_in else 'signed in'}")
            time.sleep(idle)
            memory.append(pss_kib(descendants(proc.pid)))
            if i == 0 and cpu_seconds:
                pids = descendants(proc.pid)
                c0, w0 = cpu_ticks(pids), time.monotonic()
                time.sleep(cpu_seconds)
                used = (cpu_ticks(pids) - c0) / os.sysconf("SC_CLK_TCK")
                cpu = 100.0 * used / (time.monotonic() - w0)
        finally:
            end_tree(proc)
            shutil.rmtree(home, ignore_errors=True)
    return starts, memory, cpu


def spread(values, fmt):
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}–{fmt(max(values))})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle", type=float, default=5.0, help="seconds after load before memory is read")
    parser.add_argument("--cpu-seconds", type=float, default=60.0)
    parser.add_argument("--program", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--only", action="append", default=[],
                        help="measure only contenders whose name holds this text (repeatable)")
    args = parser.parse_args()

    contenders = [
        Contender(OURS[0], [args.program], signed_in=False),
        Contender(OURS[1], [args.program], prepare=signed_in, signed_in=True),
        Contender(FLOORS[0], [args.minimal, URL], signed_in=False),
        # The engine tuned as the program tunes it.
        Contender(FLOORS[1], [args.minimal, URL, "never"], signed_in=False),
        # The page a signed-in program shows has no sign-in frame.
        Contender(FLOORS[2], [args.minimal, URL, "never", "{home}/cookies.txt"], prepare=floor_signed_in,
                  signed_in=True),
    ]
    chromium = shutil.which("chromium")
    if chromium:
        # Chromium keeps its own trust store; the stand-in's test authority is
        # not in it.
        flags = ["--user-data-dir={home}/chromium", "--no-first-run", "--no-default-browser-check",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--ignore-certificate-errors"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        contenders.append(Contender("Chromium --app", [chromium, f"--app={URL}", *flags]))
    epiphany = shutil.which("epiphany-browser") or shutil.which("epiphany")
    if epiphany:
        contenders.append(Contender("GNOME Web (private instance)", [epiphany, "--private-instance", URL]))

    if args.only:
        contenders = [c for c in contenders if any(o in c.name for o in args.only)]
    results = {}
    for c in contenders:
        try:
            results[c.name] = measure(c, args.rounds, args.idle, args.cpu_seconds)
        except RuntimeError as e:
            print(f"bench: {e}", file=sys.stderr)
    stripped = os.path.join(os.environ["VT_SANDBOX"], "stripped")
    subprocess.run(["strip", "-o", stripped, args.program], check=True)
    size = os.path.getsize(stripped)

    print(f"{'contender':44} {'start-up s, median (min–max)':32} {'PSS MiB, median (min–max)':30} idle CPU %")
    for name, (starts, memory, cpu) in results.items():
        cpu_text = f"{cpu:.3f}" if cpu is not None else "-"
        print(f"{name:44} {spread(starts, lambda v: f'{v:.2f}'):32} "
              f"{spread([m / 1024 for m in memory], lambda v: f'{v:.0f}'):30} {cpu_text}")
    print(f"stripped binary: {size / 1024:.0f} KiB")
    with open("/proc/loadavg") as f:
        print(f"load average during the run (1, 5, 15 min): {' '.join(f.read().split()[:3])}")
    chrome = results.get("Chromium --app")
    for ours_name in OURS:
        ours = results.get(ours_name)
        if not ours:
            continue
        # A first start shows the sign-in frame, as the floors do unsigned.
        for floor_name in FLOORS if ours_name == OURS[1] else FLOORS[:2]:
            floor = results.get(floor_name)
            if not floor:
                continue
            cpu = "-"
            if ours[2] is not None and floor[2] is not None:
                cpu = f"{ours[2] - floor[2]:+.3f} points"
            print(f"{ours_name} vs {floor_name}: start-up "
                  f"{statistics.median(ours[0]) / statistics.median(floor[0]):.2f}x, memory "
                  f"{statistics.median(ours[1]) / statistics.median(floor[1]):.2f}x, idle CPU {cpu}")
        if chrome:
            print(f"{ours_name} vs Chromium --app: memory "
                  f"{statistics.median(ours[1]) / statistics.median(chrome[1]):.2f}x")

if __name__ == "__main__":
    main()

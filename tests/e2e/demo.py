"""The demo: the real program against the stand-in service, signed in, ended
and started again, still signed in. Screenshots go to $VT_DEMO_OUT.
Run through `make demo` (inside scripts/sandbox)."""

import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from driver import Program, Sandbox, screenshot, wait_for  # noqa: E402
from test_program import AUTH, EndToEnd  # noqa: E402


def main():
    out = os.environ["VT_DEMO_OUT"]
    os.makedirs(out, exist_ok=True)
    sandbox = Sandbox()
    steps = EndToEnd("test_first_start")  # its helpers: served pages, painted windows
    steps.sandbox = sandbox
    steps.programs = []

    def keep(name):
        shutil.copy(screenshot(sandbox, name), os.path.join(out, f"{name}.png"))
        print(f"demo: {os.path.join(out, name + '.png')}")

    print("demo: first start, signed out")
    first = Program(sandbox)
    steps.programs.append(first)
    first.window()
    steps.service_page_served(signed_in=False)
    steps.painted(first)
    keep("1-signed-out")

    print("demo: signing in through the company's sign-in frame")
    steps.sign_in(first)
    steps.service_page_served(signed_in=True)
    time.sleep(2.0)
    keep("2-signed-in")
    print("demo: cookies.json holds", ", ".join(sorted({c["name"] for c in sandbox.cookies()} & AUTH)))

    print("demo: ending the program (SIGTERM) and starting it again")
    assert first.terminate() == 0
    signed_in_before = len([h for h in sandbox.served("www.ostrum.com", "/tessera") if "user=" in h])
    second = Program(sandbox)
    steps.programs.append(second)
    second.wait_line("[cookies] restored persisted Veltro cookies", 60)
    print("demo: [cookies] restored persisted Veltro cookies")
    steps.service_page_served(signed_in_before + 1, signed_in=True)
    second.window()
    steps.painted(second)
    time.sleep(1.0)
    keep("3-after-restart")
    assert second.terminate() == 0
    print("demo: the session survived the restart")


if __name__ == "__main__":
    main()

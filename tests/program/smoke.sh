#!/usr/bin/env bash
# The program binary as a user starts it: its switches, a missing display, a
# first start in an empty home, a second start, and the desktop's exit request.
# Runs on a display (shell/gtk/tests/with-display); usage: smoke.sh PROGRAM
set -uo pipefail
program="$1"
scratch="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
check() { # description, then a command that must succeed
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
data="$HOME/.local/share/com.veltro.veltro-tessera"

out="$("$program" --version)"; rc=$?
check "--version prints the name and version" test "$out" = "Veltro Tessera 2.0.6" -a $rc -eq 0
out="$("$program" --help)"; rc=$?
check "--help shows the start-minimised switch" grep -q -- "--start-minimised" <<<"$out"
check "--help exits with 0" test $rc -eq 0
check "the switches touch no file" test -z "$(ls -A "$HOME")"

env -u DISPLAY -u WAYLAND_DISPLAY "$program" 2>"$scratch/nodisplay.err"; rc=$?
check "no display: exit 101" test $rc -eq 101
check "no display: a clear message" grep -q "cannot open the display" "$scratch/nodisplay.err"

wait_for() { # seconds, then a command polled until it succeeds
  local limit=$(($1 * 10)); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
visible_window() { xdotool search --onlyvisible --name '^Veltro Tessera$' >/dev/null 2>&1; }

"$program" --start-minimised 2>"$scratch/first.err" &
first=$!
pids+=("$first")
check "first start writes settings.json" wait_for 30 test -s "$data/settings.json"
check "settings.json in its first-run form" grep -q '"startMinimised": false' "$data/settings.json"
check "the web engine's folder" wait_for 30 test -d "$data/webview"
check "the session restore runs" wait_for 30 grep -q "\[cookies\] no persisted cookies" "$scratch/first.err"
check "started minimised: no window shown" bash -c '! xdotool search --onlyvisible --name "^Veltro Tessera$" >/dev/null 2>&1'

"$program" 2>"$scratch/second.err" &
second=$!
pids+=("$second")
wait_for 15 bash -c "! kill -0 $second 2>/dev/null"
wait "$second"; rc=$?
check "a second start hands over and exits with 0" test $rc -eq 0
check "the running program shows its window" wait_for 15 visible_window
check "the first keeps running" kill -0 "$first"

kill -TERM "$first"
wait "$first"; rc=$?
check "SIGTERM ends the program with 0" test $rc -eq 0
check "the program leaves no socket behind" test ! -e "$XDG_RUNTIME_DIR/com.veltro.veltro-tessera.sock"

if ((failures > 0)); then
  echo "--- first start's standard error"; cat "$scratch/first.err"
  exit 1
fi

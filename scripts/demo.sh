#!/usr/bin/env bash
# Runs the whole system on this machine: meterd, a VINES login, the starter handing over to the
# agent, real X programs metered on an X desktop (an Xvfb of the demo's own unless a display is
# already open), the waiting list, an administrator's message, the logout hand-over, the end of
# the desktop session (the X server stops: the agent returns every seat) and a usage report. Network traffic stays on 127.0.0.1; files stay in a temporary folder.
# Run inside a sway session (SWAYSOCK and WAYLAND_DISPLAY set, XWayland on), the same scene
# meters a native Wayland program there instead, through the agent's sway adapter.
set -euo pipefail
build=${1:?build folder}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d /tmp/metering-demo.XXXXXX)
export VINES_DIRECTORY=$work/directory.ini VINES_STATE_DIR=$work/vines METERD_DATA=$work/meterd
unset METER_BACKEND
mkdir -p "$METERD_DATA"
# Only what the demo started is ended or waited for: its own children by PID, and the programs
# they start in turn (the agent, started by the starter) by the demo's folder in their
# environment. Other desktops' agents and programs on this machine are left alone.
pids=()
app_pids=()
failures=0
ours() { # name: the PIDs of the demo's own processes of that program
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = "$1" ] || continue
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "VINES_STATE_DIR=$work/vines" && echo "${p#/proc/}"
  done
  return 0
}
none_of_ours() { [ -z "$(ours "$1")" ]; }
gone() { # pid...: none of them runs any more
  local p
  for p in "$@"; do kill -0 "$p" 2>/dev/null && return 1; done
  return 0
}
cleanup() {
  local left
  left=$(ours ZENTORIX.EXE; ours VELDRN32.EXE; [ -z "${app:-}" ] || ours "$app")
  for p in $left "${app_pids[@]}" "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait_for 30 gone $left >/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }
wait_for() { # seconds, command...: waits for the command to succeed; says so when it gave up, and goes on
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "(gave up waiting after ${limit}s: $*)"
  failures=$((failures + 1))
  return 1
}
answer_box() { # caption-regex key: what the user at the workstation does
  # The agent looks at notifications on its 15-second tick, so a box may take that long.
  local box
  box=$(timeout 40 xdotool search --sync --name "$1" 2>/dev/null | head -n 1) || box=
  if [ -z "$box" ]; then
    echo "(no box \"$1\" came)"
    failures=$((failures + 1))
    return 1
  fi
  # A box takes no key in its first half second (a key meant for another window is no answer):
  # the user presses again until it goes. The key's release may reach a box already closed, and
  # xdotool then fails.
  local tries=0
  while xdotool getwindowname "$box" >/dev/null 2>&1 && [ $tries -lt 50 ]; do
    xdotool key --window "$box" "$2" >/dev/null 2>&1 || true
    tries=$((tries + 1))
    sleep 0.2
  done
}

# The desktop: a sway session the demo was started in, or X.
wayland=
if [ -n "${SWAYSOCK:-}" ] && [ -n "${WAYLAND_DISPLAY:-}" ] && swaymsg -t get_version >/dev/null 2>&1; then
  wayland=sway
  if [ -z "${DISPLAY:-}" ] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
    # The agent's hidden window and its boxes are X windows.
    echo "demo: this sway session has no XWayland (DISPLAY); the agent needs it" >&2
    exit 1
  fi
fi
if [ -n "$wayland" ]; then
  # wev: a native Wayland program that shows a window and nothing else, by its process name.
  app=wev
  start_app() { wev >/dev/null 2>&1 & app_pids+=($!); }
  # Windows of the program that are not hidden in the scratchpad.
  shown() {
    swaymsg -t get_tree 2>/dev/null | /usr/bin/python3 -c '
import json, sys
def walk(node, hidden):
    hidden = hidden or (node.get("type") == "workspace" and node.get("name") == "__i3_scratch")
    n = int(not hidden and node.get("app_id") == sys.argv[1] and "shell" in node)
    return n + sum(walk(c, hidden) for k in ("nodes", "floating_nodes") for c in node.get(k, []))
print(walk(json.load(sys.stdin), False))' "$app"
  }
else
  app=xclock
  start_app() { xclock -title xclock >/dev/null 2>&1 & app_pids+=($!); }
  # Windows on the demo's display (its own Xvfb unless one was open): xclocks elsewhere do not count.
  shown() { xdotool search --onlyvisible --name '^xclock$' 2>/dev/null | wc -l; }
fi
shown_is() { [ "$(shown)" -eq "$1" ]; }

if [ -n "$wayland" ]; then
  echo "desktop: sway at $SWAYSOCK (Wayland display $WAYLAND_DISPLAY, XWayland on $DISPLAY)"
  xvfb=
elif [ -z "${DISPLAY:-}" ] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
  # Xvfb picks a free display and writes its number on fd 3.
  # -noreset: a server that resets when its last client leaves refuses the next one for a moment.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
  xvfb=$!
  pids+=($xvfb)
  wait_for 30 test -s "$work/display"
  export DISPLAY=":$(head -n 1 "$work/display")"
  wait_for 30 xdotool getdisplaygeometry
  echo "desktop: Xvfb on $DISPLAY"
else
  xvfb=
  echo "desktop: $DISPLAY"
fi

step "The meter service starts, registers its name in the VINES directory, and serves its dashboard"
# The dashboard listens on loopback only (no token needed there); another port if 7080 is taken.
dashboard=127.0.0.1:7080
(exec 3<>/dev/tcp/127.0.0.1/7080) 2>/dev/null && dashboard=127.0.0.1:0
"$bin/meterd" --register "Meter Service@Servers@Acme" --http "$dashboard" >"$work/meterd.log" 2>&1 &
pids+=($!)
wait_for 30 test -S "$METERD_DATA/meterd.sock"
cat "$work/meterd.log"
dashboard=$(sed -n 's/.* http \([0-9.:]*\).*/\1/p' "$work/meterd.log" | head -n 1)
echo "dashboard: http://$dashboard/now (also /usage, /agents, /api/status, /metrics)"

step "An administrator meters $app with one seat, and points alice's agent at the service"
"$bin/meterctl" apps add $app --seats 1
"$bin/meterctl" apps add 'c:\apps\edit.exe' --seats 2
"$bin/vines" directory set-attribute 'alice@Sales@Acme:!setstlegal' '"Meter Service@Servers@Acme"'
"$bin/meterctl" apps

step "The starter waits, hidden, for a login; alice logs in; it starts the agent and ends"
"$bin/VELDRN32.EXE" >"$work/starter.log" 2>&1 &
starter=$!
wait_for 30 xdotool search --name '^ - Veldrin Windows Application$'
"$bin/vines" login alice@Sales@Acme
wait_for 30 sh -c "\"$bin/meterctl\" agents | grep -q alice"
wait $starter && echo "starter: started ZENTORIX.EXE and ended"
"$bin/meterctl" agents
# The agent says in its log how it sees the desktop's windows.
grep -h '^desktop:' "$work/starter.log" 2>/dev/null | sort -u | sed 's/^desktop:/agent: desktop:/' || true

step "alice starts $app: the one seat is hers"
start_app
wait_for 30 sh -c "\"$bin/meterctl\" status | grep -q holds"
"$bin/meterctl" status

step "She starts a second $app: all copies are in use; the agent hides it, asks, and closes it"
start_app
answer_box '^Application Metering$' y && echo "alice: yes, tell me when a copy is free" || true
wait_for 30 shown_is 1 || true
echo "visible ${app}s: $(shown)"
"$bin/meterctl" status

step "The first $app ends: the seat is held for alice and her agent offers to start it"
first=${app_pids[0]}
kill "$first" 2>/dev/null || true
wait "$first" 2>/dev/null || true
answer_box '^Application Metering$' y && echo "alice: yes, start it" || true
wait_for 30 shown_is 1 || true
wait_for 30 sh -c "\"$bin/meterctl\" status | grep -q holds" || true
echo "visible ${app}s: $(shown)"
"$bin/meterctl" status

step "The administrator sends alice a message"
"$bin/meterctl" send "The backup starts at 22:00. Please save your work." --user alice@Sales@Acme
answer_box '^Application Metering$' Return && echo "alice: read the message" || true

step "alice logs out: the agent returns her seat, starts the starter and ends"
# The agent started the held copy itself: it is the demo's by its environment.
for p in "${app_pids[@]}" $(ours $app); do kill "$p" 2>/dev/null || true; done
wait_for 30 none_of_ours $app || true
wait_for 30 sh -c "! \"$bin/meterctl\" status | grep -q holds" || true
"$bin/vines" logout
wait_for 30 xdotool search --name '^ - Veldrin Windows Application$' && echo "the starter waits for the next login" || true
wait_for 30 none_of_ours ZENTORIX.EXE && echo "the agent has ended" || true

step "alice logs in again: the waiting starter hands over to a new agent; she starts $app"
"$bin/vines" login alice@Sales@Acme
wait_for 30 xdotool search --name '^ - Application Metering Agent$' && echo "a new agent runs" || true
start_app
wait_for 30 sh -c "\"$bin/meterctl\" status | grep -q holds" || true
"$bin/meterctl" status

if [ -n "$xvfb" ]; then
  step "The desktop session ends: the X server stops; the agent returns the seat and ends"
  kill "$xvfb"
  wait "$xvfb" 2>/dev/null || true
else
  step "The desktop session ends: the session manager's SIGTERM; the agent returns the seat and ends"
  for p in $(ours ZENTORIX.EXE); do kill -TERM "$p"; done
fi
wait_for 30 none_of_ours ZENTORIX.EXE && echo "the agent has ended" || true
"$bin/meterctl" status
if "$bin/meterctl" status | grep -q holds; then
  echo "a seat is still held"
  failures=$((failures + 1))
else
  echo "no seat is held"
fi

step "Usage report"
"$bin/meterctl" report --hours 1

# The dashboard's Usage page, as a picture beside the report.
out=${DEMO_OUT:-$build/demo}
mkdir -p "$out"
"$bin/meterctl" report --hours 1 >"$out/report.txt"
if /usr/bin/python3 "$(dirname "$0")/usage_screenshot.py" "http://$dashboard" "$out/usage.png" day; then
  echo "report: $out/report.txt; the Usage page: $out/usage.png"
else
  echo "(no screenshot of the Usage page: headless Chromium did not run)"
fi

if [ "$failures" -gt 0 ]; then
  echo "demo: $failures step(s) did not come out as shown above" >&2
  exit 1
fi
echo "demo: every step came out as expected"

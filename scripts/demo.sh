#!/usr/bin/env bash
# Runs the system on this machine: meterd, a VINES login, the starter handing over to the agent,
# the agent registering and reporting, an administrator's message and report. Everything stays
# on 127.0.0.1 and in a temporary folder.
set -euo pipefail
build=${1:?build folder}
bin=$build/bin
work=$(mktemp -d /tmp/metering-demo.XXXXXX)
export VINES_DIRECTORY=$work/directory.ini VINES_STATE_DIR=$work/vines METERD_DATA=$work/meterd
mkdir -p "$METERD_DATA"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pkill -f "$bin/ZENTORIX.EXE" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }

step "The meter service starts and registers its name in the VINES directory"
"$bin/meterd" --register "Meter Service@Servers@Acme" >"$work/meterd.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$METERD_DATA/meterd.sock" ] && break; sleep 0.1; done
cat "$work/meterd.log"

step "An administrator meters xclock (1 seat) and edit (2 seats), and denies guests xclock"
"$bin/meterctl" apps add xclock --seats 1
"$bin/meterctl" apps add 'c:\apps\edit.exe' --seats 2
"$bin/meterctl" rules deny '*@Guests@Acme' --app xclock
"$bin/meterctl" apps

step "The directory tells alice's agent which service is hers"
"$bin/vines" directory set-attribute 'alice@Sales@Acme:!setstlegal' '"Meter Service@Servers@Acme"'
"$bin/vines" directory

step "alice logs in; the starter sees the login and starts the agent beside it, hidden"
"$bin/vines" login alice@Sales@Acme
"$bin/VELDRN32.EXE" >"$work/starter.log" 2>&1 &
starter=$!
for _ in $(seq 50); do "$bin/meterctl" agents 2>/dev/null | grep -q alice && break; sleep 0.1; done
wait $starter 2>/dev/null && echo "starter: started ZENTORIX.EXE and ended"
"$bin/meterctl" agents

step "The administrator sends alice a message; her agent shows it"
"$bin/meterctl" send "The backup starts at 22:00. Please save your work." --user alice@Sales@Acme
sleep 16  # the agent drains notifications on its 15-second tick
grep -h "Application Metering" "$work"/*.log 2>/dev/null || true
pgrep -f "$bin/ZENTORIX.EXE" >/dev/null && echo "(the agent runs without a desktop here: its boxes go to its log)"

step "Usage report"
"$bin/meterctl" report --hours 1

cat <<'NOTE'

== Not shown here
The Win32 subset runs on its in-process backend: there is no X11 backend and no X11 shell hook
yet, so real X programs are not watched, boxes are written to the log instead of shown, and the
login broadcast reaches only in-process windows (the starter above saw the login at its start).
The metering of windows itself (request, refuse, hide, waiting list, availability) is exercised
end to end against meterd in the test suite (tests/meterd/end_to_end_test.cpp).
NOTE

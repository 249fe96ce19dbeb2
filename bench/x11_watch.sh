#!/bin/sh
# The agent under a window manager that adds frames (openbox on an Xvfb of the run's own, the
# real meterd and VINES library), metering a program at one seat while one copy runs:
#   - ROUNDS second copies, each started while the agent is stopped (SIGSTOP) until the copy is
#     on screen and 200 ms have passed: how many went by without a refusal box (must be 0);
#   - ROUNDS second copies started while it runs: how long each refused window was on screen,
#     since the program read its map and since it asked for it (min, median, max).
#
#   bench/x11_watch.sh [BUILD_DIR]
# environment: ROUNDS=50, STOPPED_ROUNDS=ROUNDS (the first kind).
set -eu

build=${1:-build}
test=$build/tests/agent/agent_process_test
[ -x "$test" ] || { echo "x11_watch.sh: build $test first" >&2; exit 1; }
X11_WATCH_ROUNDS=${ROUNDS:-50} X11_WATCH_STOPPED_ROUNDS=${STOPPED_ROUNDS:-${ROUNDS:-50}} "$test" --gtest_filter='AgentUnderWindowManagerTest.NoSecondCopyIsMissed*' |
  grep -E '^(missed|refused window)|Failure|FAILED'

#!/bin/sh
# meterd's cost per call in instructions, which the machine's load does not move: meterd runs
# under valgrind --tool=callgrind while load_client makes a fixed number of request+return pairs,
# once with PAIRS and once with 2*PAIRS; the difference of the two runs, divided by the calls it
# adds, is the cost of a call, with start-up, registration and shutdown cancelled out (the
# once-a-second expiry pass of the longer run stays in). Printed per object: meterd's own code,
# SQLite, libc, the C++ library, the rest; then the system calls (kernel entries) per call.
#
#   bench/callgrind_meterd.sh [BUILD_DIR]
# environment: PAIRS=1000, CLIENTS="1 64", METERD=another meterd to measure (to compare builds),
# KEEP=1 keeps the callgrind files (for callgrind_annotate).
set -eu

build=${1:-build}
pairs=${PAIRS:-1000}
clients=${CLIENTS:-1 64}
meterd=${METERD:-$build/bin/meterd}
meterctl=$build/bin/meterctl
client=$build/bench/load_client
for program in "$meterd" "$meterctl" "$client"; do
  [ -x "$program" ] || { echo "callgrind_meterd: $program is not built" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "callgrind_meterd: valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/callgrind-meterd.XXXXXX)
valgrind_pid=
cleanup() {
  if [ -n "$valgrind_pid" ]; then kill -TERM "$valgrind_pid" 2>/dev/null || true; wait "$valgrind_pid" 2>/dev/null || true; fi
  if [ -n "${KEEP:-}" ]; then echo "callgrind files kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT INT TERM

# One run: meterd under callgrind, COUNT pairs from CLIENTS sockets; leaves $work/RUN.out.
run() {
  name=$1 count=$2 sockets=$3
  mkdir -p "$work/$name"
  valgrind --tool=callgrind --collect-systime=nsec --callgrind-out-file="$work/$name.out" \
    "$meterd" --data "$work/$name" >"$work/$name.stdout" 2>"$work/$name.stderr" &
  valgrind_pid=$!
  rpc=
  for _ in $(seq 1 600); do
    rpc=$(sed -n 's/^meterd: rpc \([0-9.:]*\).*/\1/p' "$work/$name.stdout" 2>/dev/null | head -n 1)
    [ -n "$rpc" ] && break
    sleep 0.1
  done
  [ -n "$rpc" ] || { echo "callgrind_meterd: meterd did not start" >&2; cat "$work/$name.stderr" >&2; exit 1; }
  "$meterctl" --socket "$work/$name/meterd.sock" apps add benchapp --seats 1000000 >/dev/null
  "$client" pairs --target "$rpc" --clients "$sockets" --count "$count" --user "$name-" >"$work/$name.client"
  kill -TERM "$valgrind_pid"
  wait "$valgrind_pid" || true
  valgrind_pid=
  # Every pair must have gone through: a rejected or lost call would not cost what a served one does.
  python3 - "$work/$name.client" "$count" <<'EOF'
import json, sys
r = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
if r.get("ops") != int(sys.argv[2]) or r.get("rejected") or r.get("lost"):
    sys.exit(f"callgrind_meterd: the load did not go through cleanly: {r}")
EOF
}

# Self cost per object from a callgrind file: instructions, system calls, nanoseconds in them.
split() {
  python3 - "$1" <<'EOF'
import json, re, sys
names, costs = {}, {}
current, after_call = None, False
events = []
for line in open(sys.argv[1], errors="replace"):
    line = line.rstrip("\n")
    if line.startswith("events:"):
        events = line.split()[1:]
        continue
    m = re.match(r"^ob=\((\d+)\)(?: (.*))?$", line)
    if m:
        if m.group(2): names[m.group(1)] = m.group(2)
        current = names[m.group(1)]
        continue
    m = re.match(r"^c?ob=\((\d+)\) (.*)$", line)
    if m:
        names[m.group(1)] = m.group(2)
        continue
    if line.startswith("calls="):
        after_call = True
        continue
    if line and (line[0].isdigit() or line[0] in "+-*"):
        if after_call:  # the inclusive cost of the call just named: counted where it is spent
            after_call = False
            continue
        values = [int(v) for v in line.split()[1:]]
        total = costs.setdefault(current, [0] * len(events))
        for i, v in enumerate(values):
            total[i] += v
        continue
    after_call = False
out = {}
for obj, total in costs.items():
    base = (obj or "").rsplit("/", 1)[-1]
    group = ("meterd" if base == "meterd" else "sqlite" if base.startswith("libsqlite3") else
             "libc" if base.startswith("libc.so") or base.startswith("libm.so") else
             "libstdc++" if base.startswith("libstdc++") else "other")
    row = out.setdefault(group, {"Ir": 0, "sysCount": 0, "sysCpuTime": 0})
    for name, v in zip(events, total):
        if name in row: row[name] += v
print(json.dumps(out))
EOF
}

printf '%-8s %10s %10s %10s %10s %10s %10s %12s\n' clients "Ir/call" meterd SQLite libc "libstdc++" other "syscalls/call"
for sockets in $clients; do
  run "short$sockets" "$pairs" "$sockets"
  run "long$sockets" "$((2 * pairs))" "$sockets"
  python3 - "$(split "$work/short$sockets.out")" "$(split "$work/long$sockets.out")" "$pairs" "$sockets" <<'EOF'
import json, sys
short, long_, pairs, sockets = json.loads(sys.argv[1]), json.loads(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
calls = 2 * pairs  # the longer run's extra pairs, a request and a return each
def per(group, event):
    return (long_.get(group, {}).get(event, 0) - short.get(group, {}).get(event, 0)) / calls
groups = ["meterd", "sqlite", "libc", "libstdc++", "other"]
ir = {g: per(g, "Ir") for g in groups}
total = sum(ir.values())
sys_count = sum(per(g, "sysCount") for g in groups)
print(f"{sockets:<8} {total:10.0f} " + " ".join(f"{ir[g]:10.0f}" for g in groups) + f" {sys_count:12.2f}")
EOF
done

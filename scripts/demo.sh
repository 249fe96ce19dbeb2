#!/usr/bin/env bash
# Demonstrates what exists of the system so far, and says what is still missing.
set -euo pipefail
build=${1:?build folder}
bin=$build/bin
echo "== Application metering demo"
for p in ZENTORIX.EXE VELDRN32.EXE meterd libvnsapi32.so libtivosh32.so; do
  if [ -e "$bin/$p" ]; then echo "built:   $p"; else echo "missing: $p (not built yet)"; fi
done
echo
echo "== The platform's own checks (Win32 subset and framework)"
(cd "$build" && ctest -R 'Desktop|WinExec|Framework' 2>&1 | tail -n 3)

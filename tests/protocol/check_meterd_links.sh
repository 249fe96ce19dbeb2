#!/bin/bash
# Fails when meterd links, or carries code of, the Win32 layer, the VINES library or the agent's
# service client. Arguments: the list of meterd's link targets, meterd, then the static libraries
# of the layer, the library's core and the client. (The VINES library itself is shared and
# carries the directory code meterd shares with it: it is judged by meterd's NEEDED entries.)
set -u
links=$1 meterd=$2
shift 2
failed=0

for name in win vines_core vnsapi32 service; do
  if grep -qx "$name" "$links"; then
    echo "meterd links $name (through: $(tr '\n' ' ' < "$links"))"
    failed=1
  fi
done

needed=$(readelf -d "$meterd" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in libvnsapi32 libX11 libxcb libwayland; do
  if grep -q "^$lib" <<< "$needed"; then
    echo "meterd needs $lib at run time"
    failed=1
  fi
done

# Strong definitions only: inline and template code is emitted weakly by everyone.
strong() { nm --defined-only -g "$@" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u; }
carried=$(comm -12 <(strong "$meterd") <(strong "$@"))
if [ -n "$carried" ]; then
  echo "meterd carries code of the Win32 layer, the VINES library or the service client:"
  head -20 <<< "$carried" | c++filt
  failed=1
fi

# The check itself must see something: the libraries' symbols and meterd's own.
if [ -z "$(strong "$1")" ] || [ -z "$(strong "$meterd")" ]; then
  echo "no symbols read: the check cannot judge"
  failed=1
fi
exit $failed

#!/usr/bin/env bash
# The packages as an administrator meets them: installed into a Debian 12 system booted with
# systemd in a container of this script's own, where the administrator's and the user's scenes
# are played. Usage: test_install.sh PACKAGE_DIR
#
# The container's root is made once with debootstrap from this machine's Debian mirror and kept
# under $METER_TEST_ROOT_CACHE (default /var/cache/meter-test-root), keyed by its package list;
# each run boots a copy of it on a private network (loopback only) and throws the copy away.
# It prints one PASS or FAIL line a check and ends with "N passed, N failed"; it exits 0 when
# nothing failed, 1 when something did, and 77 (after a SKIP line) where this host cannot boot
# a container.
set -uo pipefail
packages=$(realpath "$1")
cache=${METER_TEST_ROOT_CACHE:-/var/cache/meter-test-root}
suite=bookworm

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for tool in debootstrap systemd-nspawn nsenter dpkg-deb; do
  command -v $tool >/dev/null || skip "$tool is not installed"
done
# systemd inside the container needs a writable cgroup tree to boot.
[ -w /sys/fs/cgroup ] || skip "/sys/fs/cgroup is not writable here (no cgroup delegation)"
ls "$packages"/meterd_*.deb "$packages"/meter-agent_*.deb >/dev/null || { echo "no packages in $packages" >&2; exit 1; }

# --- The root ------------------------------------------------------------------------------

# The machine's configured Debian mirror (deb822 or one-line sources), Debian's own by default.
mirror_of() { # the last path part of the URI: debian or debian-security
  local want=$1 uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -n -e 's/^URIs:[[:space:]]*//p' -e 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' |
    tr ' ' '\n' | grep -E "^https?://[^ ]*/$want/?\$" | head -n 1)
  echo "${uri:-http://deb.debian.org/$want}"
}
mirror=$(mirror_of debian)
security=$(mirror_of debian-security)

# What the scenes use, and what the packages depend on (so that installing them needs no
# download: the container has no network but loopback).
tools=(systemd systemd-sysv dbus procps curl sqlite3 xvfb openbox python3-xdg x11-apps xdotool x11-utils)
depends_of() {
  for deb in "$packages"/*.deb; do dpkg-deb -f "$deb" Depends; done |
    tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$' | grep -v -x -e meterd -e meter-agent
}
mapfile -t list < <({ printf '%s\n' "${tools[@]}"; depends_of; } | sort -u)
key=$(printf '%s\n' "$suite" "$mirror" "$security" "${list[@]}" | sha256sum | cut -c1-16)
root=$cache/$key


# Two layers: debootstrap's minimal system (kept per suite and mirror), and a copy of it with
# the packages above installed.
base=$cache/base-$(printf '%s\n' "$suite" "$mirror" | sha256sum | cut -c1-16)
make_base() {
  echo "debootstrap: a minimal Debian $suite from $mirror into $base (once)"
  rm -rf "$base.new"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus "$suite" "$base.new" "$mirror" \
    >"$base.log" 2>&1 || { tail -n 20 "$base.log" >&2; return 1; }
  mv "$base.new" "$base"
}
make_root() {
  local new=$root.new
  echo "the container's root with its packages into $root (once for this package list)"
  rm -rf "$new"
  cp -a "$base" "$new"
  printf 'deb %s %s main\n' "$mirror" "$suite" "$mirror" "$suite-updates" "$security" "$suite-security" \
    >"$new/etc/apt/sources.list"
  # Installed in a container that is not booted and shares the host's network; the downloads
  # are kept for the next list.
  mkdir -p "$cache/archives/partial"
  systemd-nspawn -q --register=no --keep-unit -D "$new" --bind="$cache/archives:/var/cache/apt/archives" --pipe \
    /bin/sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ${list[*]}" \
    >"$root.log" 2>&1 </dev/null || { tail -n 20 "$root.log" >&2; return 1; }
  echo "test-root" >"$new/etc/hostname"
  mv "$new" "$root"
}
[ -d "$base" ] || make_base || { echo "FAIL: debootstrap could not make the container's root"; exit 1; }
[ -d "$root" ] || make_root || { echo "FAIL: cannot install the scenes' packages into the container's root"; exit 1; }

# --- The machine ---------------------------------------------------------------------------

work=$(mktemp -d /var/tmp/meter-test-install.XXXXXX)
nspawn=0
finish() {
  if [ "$nspawn" -gt 0 ] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" # nspawn shuts the booted system down
    for _ in $(seq 60); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT
echo "copying the root to $work"
cp -a "$root" "$work/root"

# The packages as built, and the same ones a version later, to upgrade to.
debs=$work/root/root/debs
mkdir -p "$debs/old" "$debs/new"
cp "$packages"/meterd_*.deb "$packages"/meter-agent_*.deb "$debs/old/"
for deb in "$debs"/old/*.deb; do
  rm -rf "$work/unpacked"
  dpkg-deb -R "$deb" "$work/unpacked"
  sed -i 's/^Version: .*/&+upgrade1/' "$work/unpacked/DEBIAN/control"
  dpkg-deb -b "$work/unpacked" "$debs/new/" >/dev/null
done
rm -rf "$work/unpacked"
old_version=$(dpkg-deb -f "$debs"/old/meterd_*.deb Version)
new_version=$(dpkg-deb -f "$debs"/new/meterd_*.deb Version)

# Booted on a network of its own (loopback only). This host need not run systemd itself: the
# container is not registered with a machine manager and stays in this script's cgroup.
systemd-nspawn --boot --register=no --keep-unit --private-network --console=read-only -q \
  -D "$work/root" -M "metertest$$" >"$work/console.log" 2>&1 </dev/null &
nspawn=$!

# The container's PID 1, as this host sees it: nspawn's child that is 1 in its own namespace.
leader=
for _ in $(seq 100); do
  for status in /proc/[0-9]*/status; do
    if awk -v parent="$nspawn" '/^PPid:/ { p = $2 } /^NSpid:/ { n = $NF } END { exit !(p == parent && n == 1) }' \
      "$status" 2>/dev/null; then
      leader=$(basename "$(dirname "$status")")
      break 2
    fi
  done
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$leader" ]; then
  cat "$work/console.log"
  skip "systemd-nspawn could not boot a container on this host (see above)"
fi

# Runs a shell command inside the booted system, as root, in its namespaces and root.
inside() {
  nsenter -t "$leader" -m -u -i -n -p -r -w -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 /bin/bash -c "$1"
}
# The same as the session's user, in the X session.
as_user() {
  inside "runuser -u alice -- env HOME=/home/alice XDG_RUNTIME_DIR=/run/user/1000 DISPLAY=:5 /bin/bash -c $(printf %q "$1")"
}

# Waits (up to N seconds) for a command inside to succeed.
inside_waits() { # seconds command
  local end=$((SECONDS + $1))
  while ! inside "$2" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.5
  done
}
state=
for _ in $(seq 120); do
  state=$(inside "systemctl is-system-running" 2>/dev/null)
  case $state in running | degraded) break ;; esac
  sleep 0.5
done
echo "booted: $state"
[ "$state" = degraded ] && inside "systemctl --failed --no-legend" | sed 's/^/  failed unit: /'

# --- The checks ----------------------------------------------------------------------------

passed=0 failed=0
pass() { echo "PASS: $1"; passed=$((passed + 1)); }
fail() {
  echo "FAIL: $1"
  [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/    /' | head -n 20
  failed=$((failed + 1))
}
# check NAME COMMAND: passes when the command (inside) succeeds; its output is shown otherwise.
check() {
  local out
  if out=$(inside "$2" 2>&1); then pass "$1"; else fail "$1" "$out"; fi
}
# check_waits NAME SECONDS COMMAND
check_waits() {
  if inside_waits "$2" "$3"; then pass "$1"; else fail "$1" "$(inside "$3" 2>&1)"; fi
}

# --- The administrator's scene -------------------------------------------------------------

echo "== the administrator installs meterd $old_version and meter-agent, and a user account"
inside "useradd -m -u 1000 -s /bin/bash alice" >/dev/null 2>&1
check "both packages install" \
  "DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/debs/old/meterd_*.deb /root/debs/old/meter-agent_*.deb"
check_waits "the service starts and answers" 20 "systemctl is-active meterd && meterctl status"
check "meterctl as root lists the programs" "meterctl apps"
check "meterctl is refused for a user" \
  "! runuser -u alice -- meterctl apps >/tmp/out 2>&1 && grep -q 'cannot reach meterd at /run/meterd/meterd.sock' /tmp/out"
check "the unit has a watchdog" "[ \"\$(systemctl show -P WatchdogUSec meterd)\" = 30s ]"
inside "kill -STOP \$(systemctl show -P MainPID meterd)"
check_waits "a meterd whose loop stops is restarted by the watchdog" 75 \
  "[ \"\$(systemctl show -P NRestarts meterd)\" = 1 ] && systemctl is-active meterd && meterctl apps"

echo "== rules: a good file, a reload with another good one, and a reload with a bad one"
inside "printf 'deny *@Guests@Acme\n' >/etc/meterd/rules && echo 'rules = /etc/meterd/rules' >>/etc/meterd/meterd.conf"
check "the rules file is read at start" "systemctl restart meterd && meterctl rules | grep -q Guests"
inside "printf 'deny *@Guests@Acme\ndeny *@Temps@Acme\n' >/etc/meterd/rules"
check "a reload with a good file puts it in force" "systemctl reload meterd && meterctl rules | grep -q Temps"
inside "printf 'deny *@Guests@Acme\npermit bob@Sales@Acme\n' >/etc/meterd/rules"
check "a reload with a bad file fails" "! systemctl reload meterd"
check "the old rules stay in force and the service runs" \
  "systemctl is-active meterd && meterctl rules | grep -q Temps"
check "meterd --check-config alone checks the rules file the default config names" \
  "! meterd --check-config >/tmp/out 2>&1 && grep -q '/etc/meterd/rules:2' /tmp/out"
inside "printf 'deny *@Guests@Acme\n' >/etc/meterd/rules"
check "a reload with the file mended puts it in force" "systemctl reload meterd && ! meterctl rules | grep -q Temps"

echo "== the web view, its token handed over as the unit's credential"
inside "head -c 24 /dev/urandom | base64 | tr -d '/+=' >/etc/meterd/credentials/http-token &&
        chmod 600 /etc/meterd/credentials/http-token && echo 'http = 127.0.0.1:7080' >>/etc/meterd/meterd.conf &&
        systemctl restart meterd"
check_waits "the web view refuses a request without the token" 10 \
  "[ \"\$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:7080/api/status)\" = 401 ]"
check "the web view answers with the token from the credential" \
  "curl -sf -H \"Authorization: Bearer \$(cat /etc/meterd/credentials/http-token)\" http://127.0.0.1:7080/api/status"
check "the chart library is served from libjs-chart.js" \
  "curl -sf -H \"Authorization: Bearer \$(cat /etc/meterd/credentials/http-token)\" \
     http://127.0.0.1:7080/static/chart.min.js | cmp - /usr/share/javascript/chart.js/chart.min.js"

# --- The user's scene ----------------------------------------------------------------------

echo "== a user's X session with a window manager; the agent's autostart"
inside "meterctl apps add xclock --seats 1 >/dev/null &&
        vines directory set-attribute 'alice@Sales@Acme:!setstlegal' '\"Meter Service@Servers@Acme\"' &&
        install -d -o alice -g alice -m 700 /run/user/1000"
as_user "setsid Xvfb :5 -screen 0 1280x800x24 -nolisten tcp >/tmp/xvfb.log 2>&1 </dev/null &"
inside_waits 20 "runuser -u alice -- env DISPLAY=:5 xdpyinfo" || fail "Xvfb starts"
as_user "setsid openbox-session >/tmp/openbox.log 2>&1 </dev/null &"
alice="runuser -u alice -- env HOME=/home/alice XDG_RUNTIME_DIR=/run/user/1000 DISPLAY=:5"
starter_window="xdotool search --name '^ - Veldrin Windows Application\$'"
box="xdotool search --onlyvisible --name '^Application Metering\$'"
holds="meterctl status | grep -q holds"
free="meterctl status >/tmp/status && ! grep -q holds /tmp/status"
check_waits "openbox's autostart starts the starter, which waits for the login" 20 \
  "$alice $starter_window"
check "vines login" "$alice vines login alice@Sales@Acme"
check_waits "the starter starts the agent, which registers" 20 "meterctl agents | grep -q alice"
as_user "setsid xclock >/dev/null 2>&1 </dev/null & echo \$! >/tmp/xclock1"
check_waits "a metered program is granted its one seat" 20 "$holds"
check "a restart of the service keeps the seat" "systemctl restart meterd && sleep 2 && $holds"
as_user "setsid xclock >/dev/null 2>&1 </dev/null & echo \$! >/tmp/xclock2"
check_waits "a second copy is refused: the agent shows its box" 20 "$alice $box"
check "the refused copy holds no seat" "[ \$(meterctl status | grep -c holds) = 1 ]"
inside "kill \$(cat /tmp/xclock2) 2>/dev/null; $alice xdotool key --clearmodifiers Escape" >/dev/null 2>&1
check "vines logout" "$alice vines logout"
check_waits "the logout returns the seat" 20 "$free"
check_waits "after the logout the starter waits again" 20 "$alice $starter_window"
inside "kill \$(cat /tmp/xclock1) 2>/dev/null"
echo "== logout with the refusal box open"
inside "$alice vines login alice@Sales@Acme" >/dev/null
inside_waits 20 "meterctl agents | grep -q alice"
as_user "setsid xclock >/dev/null 2>&1 </dev/null & echo \$! >/tmp/xclock1"
inside_waits 20 "$holds"
as_user "setsid xclock >/dev/null 2>&1 </dev/null & echo \$! >/tmp/xclock2"
check_waits "the refusal box is open" 20 "$alice $box"
inside "$alice vines logout" >/dev/null
check_waits "a logout with the refusal box open returns the seat" 20 "$free"
inside "kill \$(cat /tmp/xclock1) \$(cat /tmp/xclock2) 2>/dev/null"
check "vines login without the runtime folder says it is missing" \
  "! runuser -u alice -- env DISPLAY=:5 XDG_RUNTIME_DIR=/run/user/1001 vines login alice@Sales@Acme >/tmp/out 2>&1 &&
   grep -q 'is missing' /tmp/out"

# --- Upgrade, removal, reinstall, purge ----------------------------------------------------

# Since the last restart by hand the service has run on, its watchdog fed by the loop.
check "the watchdog restarted nothing during the user's scene" "[ \"\$(systemctl show -P NRestarts meterd)\" = 0 ]"
echo "== upgrade to $new_version"
inside "cp -a /etc/meterd/meterd.conf /root/meterd.conf.before"
check "the packages upgrade" \
  "DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o Dpkg::Options::=--force-confold /root/debs/new/*.deb &&
   [ \"\$(dpkg-query -W -f='\${Version}' meterd)\" = '$new_version' ]"
check_waits "after the upgrade the service runs with its data" 20 "systemctl is-active meterd && meterctl apps | grep -q XCLOCK"
check "the upgrade keeps the administrator's config" "cmp /etc/meterd/meterd.conf /root/meterd.conf.before"

echo "== an online backup; a database of a newer schema; the backup restored as README.Debian says"
check "meterctl backup copies the running database" \
  "meterctl backup /root/meterd-backup.db && sqlite3 /root/meterd-backup.db 'SELECT name FROM apps' | grep -q XCLOCK &&
   [ \"\$(stat -c %a /root/meterd-backup.db)\" = 600 ] && ! ls /var/lib/private/meterd | grep -q backup"
inside "systemctl stop meterd && sqlite3 /var/lib/private/meterd/meterd.db 'PRAGMA user_version = 99' &&
        systemctl start meterd" >/dev/null 2>&1
check "meterd refuses it, naming both versions" \
  "! systemctl is-active meterd && journalctl -u meterd -n 20 --no-pager | grep -q 'schema version 99, newer than'"
# The service's runtime folder is gone with it: meterctl tries a folder of root's own, and names
# the installed service's socket too.
check "meterctl names the socket it tried and the installed one" \
  "! meterctl apps >/tmp/out 2>&1 && grep -q 'cannot reach meterd at /root/.local/state/meterd/meterd.sock' /tmp/out &&
   grep -q 'the installed service listens on /run/meterd/meterd.sock' /tmp/out"
inside "systemctl stop meterd; systemctl reset-failed meterd
        install -m 600 -o \"\$(stat -c %u /var/lib/private/meterd)\" /root/meterd-backup.db /var/lib/private/meterd/meterd.db &&
        rm -f /var/lib/private/meterd/meterd.db-wal /var/lib/private/meterd/meterd.db-shm && systemctl start meterd"
check_waits "the restored backup serves again" 20 "systemctl is-active meterd && meterctl apps | grep -q XCLOCK"

echo "== remove, then install again"
check "meterd removes" "DEBIAN_FRONTEND=noninteractive apt-get remove -y -q meterd && ! systemctl is-active meterd"
check "the removal keeps the data and the config" \
  "test -s /var/lib/private/meterd/meterd.db && test -f /etc/meterd/meterd.conf"
check "installed again, the service comes back running with its data" \
  "DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/debs/new/meterd_*.deb && sleep 1 &&
   systemctl is-active meterd && meterctl apps | grep -q XCLOCK"

echo "== the agent's package removed"
check "meter-agent removes" "DEBIAN_FRONTEND=noninteractive apt-get remove -y -q meter-agent"
check "the kept autostart entry starts nothing: TryExec names the missing program" \
  "grep -qx 'TryExec=/usr/lib/meter-agent/VELDRN32.EXE' /etc/xdg/autostart/meter-agent.desktop &&
   ! test -e /usr/lib/meter-agent/VELDRN32.EXE &&
   runuser -u alice -- /usr/lib/x86_64-linux-gnu/openbox-xdg-autostart --list OPENBOX >/tmp/autostart 2>&1 &&
   grep -qF '[ ] Application metering agent' /tmp/autostart &&
   grep -qF 'Excluded by: TryExec (/usr/lib/meter-agent/VELDRN32.EXE)' /tmp/autostart"

echo "== purge"
check "meterd purges" "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q meterd"
check "the purge removes the config and the unit's enablement and keeps the usage history" \
  "! test -e /etc/meterd/meterd.conf && ! test -e /etc/systemd/system/multi-user.target.wants/meterd.service &&
   test -s /var/lib/private/meterd/meterd.db"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

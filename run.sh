#!/usr/bin/env bash
# One entry point for building, testing, benchmarking and demonstrating the system.
# It installs what a fresh Debian machine lacks, so nothing has to be set up by hand.
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libcli11-dev libsqlite3-dev nlohmann-json3-dev libfmt-dev libx11-dev libx11-xcb-dev libxres-dev xvfb xdotool x11-apps tk
  libspdlog-dev libsystemd-dev help2man dpkg-dev file lintian systemd procps bash-completion
  postgresql libpq-dev libpqxx-dev iproute2
  libmicrohttpd-dev libcpp-httplib-dev libjs-chart.js chromium chromium-driver python3-selenium
  sway foot xwayland wev openbox twm
  libwayland-dev)
# Only `./run.sh test-desktops` needs these large desktops (installed without recommends).
desktop_packages=(kwin-wayland dbus-daemon weston gnome-shell)
# Only `./run.sh test-install` needs these: it makes a Debian root and boots it with systemd.
install_test_packages=(debootstrap systemd-container)

# The packages of the list that are not installed yet.
not_installed() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

install_missing() { # extra packages, installed without their recommends...
  local missing extra
  missing=$(not_installed "${packages[@]}")
  extra=$(not_installed "$@")
  [ -z "$missing$extra" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: missing packages:" $missing $extra "(run as root to install them)" >&2
    exit 1
  fi
  echo "run.sh: installing" $missing $extra
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # shellcheck disable=SC2086 # one package a word
  [ -z "$missing" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
  # The desktops' recommends would pull in whole sessions; the tests need the compositors only.
  # shellcheck disable=SC2086
  [ -z "$extra" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $extra >/dev/null
}

configure_build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

build_plain() { configure_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo; }
build_sanitized() { configure_build build-san -DCMAKE_BUILD_TYPE=Debug -DMETER_SANITIZE=ON; }

# The two Debian packages from the plain build, checked by lintian (which warns when run as
# root, as CI does, and goes on).
make_packages() {
  rm -rf build/packages
  (cd build && cpack -G DEB -B packages >packages.log 2>&1) || { cat build/packages.log >&2; exit 1; }
  local root_flag=()
  [ "$(id -u)" -ne 0 ] || root_flag=(--allow-root)
  LC_ALL=C.UTF-8 lintian "${root_flag[@]}" --fail-on error,warning build/packages/*.deb
  ls build/packages/*.deb
}

run_tests() { # dir, extra ctest args...
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@")
}

cmd=${1:-}
case "$cmd" in
  build)
    install_missing
    build_plain
    ;;
  test)
    install_missing
    build_plain
    run_tests build -LE desktops
    build_sanitized
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      run_tests build-san -LE desktops
    ;;
  test-desktops)
    install_missing "${desktop_packages[@]}"
    build_plain
    run_tests build -L desktops
    ;;
  test-install)
    install_missing "${install_test_packages[@]}"
    build_plain
    make_packages
    # 77: this host cannot boot a container (the script says why); nothing was tested.
    status=0
    "$top/scripts/test_install.sh" build/packages || status=$?
    [ $status -eq 77 ] && exit 0
    exit $status
    ;;
  bench)
    install_missing
    build_plain
    found=0
    for b in build/bench/bench_*; do
      [ -x "$b" ] || continue
      found=1
      echo "== $(basename "$b")"
      "$b"
    done
    [ $found -eq 1 ] || echo "no benchmarks yet"
    ;;
  package)
    install_missing
    build_plain
    make_packages
    ;;
  demo)
    install_missing
    build_plain
    exec "$top/scripts/demo.sh" "$top/build"
    ;;
  *)
    echo "usage: ./run.sh build|test|test-desktops|test-install|package|bench|demo" >&2
    exit 2
    ;;
esac

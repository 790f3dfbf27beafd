#!/usr/bin/env bash
# Sets up a Debian 12 machine for Tessaly, builds it, and then starts the program or runs the
# whole test suite. Packages are installed only when missing (as root, or through sudo).
#
#   bash scripts/setup.sh start   build the program and start it
#   bash scripts/setup.sh test    build everything and run every test, then build again with
#                                 address and undefined-behaviour sanitizers and run the
#                                 engine's tests there (suites labelled "long" are left out)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=${1:-start}
case "$mode" in
  start | test) ;;
  *)
    echo "usage: bash scripts/setup.sh start|test" >&2
    exit 2
    ;;
esac

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "setup: installing packages needs root or sudo" >&2
    exit 1
  fi
}

install_missing() {
  local wanted=() missing=() p
  mapfile -t wanted < <(sed -e 's/#.*//' "$root/scripts/packages.txt" | awk 'NF { print $1 }')
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      "${missing[@]}"
  fi
}

configure() {  # folder, then cmake options
  local dir=$1
  shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@"
}

# Line tables (-g1) are enough for stack traces and cost far less to compile and link than full
# debug information.
main_flags=(-DTESSALY_GUI=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
# -O1 with the sanitizers, the level their documentation suggests: -O2 takes twice as long to
# compile there.
asan_flags=(-DTESSALY_GUI=OFF -DTESSALY_BENCH=OFF -DTESSALY_SANITIZE=ON
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

install_missing
jobs=$(nproc)

if [ "$mode" = start ]; then
  configure build "${main_flags[@]}"
  cmake --build "$root/build" --target tessaly
  exec "$root/build/tessaly"
fi

started=$(date +%s)
status=0
# A build failure fails the run, but the tests that did build still run, to show what works.
configure build "${main_flags[@]}"
cmake --build "$root/build" -- -k 0 || status=1
ctest --test-dir "$root/build" --output-on-failure -j"$jobs" --timeout 900 || status=1

# The benchmarks measure speed, which a sanitizer build cannot tell; leave them out there.
configure build-asan "${asan_flags[@]}"
cmake --build "$root/build-asan" -- -k 0 || status=1
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs" --timeout 900 -LE long ||
  status=1

echo "setup: tests took $(($(date +%s) - started)) s; $([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status

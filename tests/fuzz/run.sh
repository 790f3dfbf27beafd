#!/bin/sh
# Runs each libFuzzer target for a fixed time and fails when one finds a crash, a leak, a
# timeout or a memory blow-up. A finding is left in BUILD/fuzz-findings/<target>/; with --keep
# it is also copied into tests/fuzz/regressions/<target>/, where every build replays it.
#
#   tests/fuzz/run.sh [--keep] BUILD_DIR [SECONDS_PER_TARGET]      (default 60 s)
#
# BUILD_DIR is a build configured with CC=clang CXX=clang++ -DTESSALY_FUZZ=ON; the targets are
# built here if needed.
set -u
keep=0
if [ "${1:-}" = "--keep" ]; then keep=1; shift; fi
build=${1:?usage: run.sh [--keep] BUILD_DIR [SECONDS_PER_TARGET]}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
targets="dbase paradox sql"

ninja -C "$build" -j2 $(for t in $targets; do printf 'fuzz_%s ' "$t"; done) || exit 2

failed=0
for t in $targets; do
  work="$build/fuzz-work/$t"            # the growing corpus, kept between runs
  findings="$build/fuzz-findings/$t"
  rm -rf "$findings"
  mkdir -p "$work" "$findings"
  echo "== fuzz_$t for ${seconds}s"
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=262144 \
      -print_final_stats=1 -dict="$here/$t.dict" -artifact_prefix="$findings/" \
      "$work" "$build/tests/fuzz/seeds/$t" >"$build/fuzz-$t.log" 2>&1
  rc=$?
  tail -n 12 "$build/fuzz-$t.log"
  if [ $rc -ne 0 ]; then
    failed=1
    echo "fuzz_$t FOUND A PROBLEM (exit $rc); log: $build/fuzz-$t.log; inputs:"
    ls -1 "$findings"
    if [ $keep -eq 1 ]; then
      cp "$findings"/* "$here/regressions/$t/" && echo "copied into tests/fuzz/regressions/$t/"
    fi
  fi
done
exit $failed

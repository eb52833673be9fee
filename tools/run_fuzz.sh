#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them one after the other
# within SECONDS in all: the INI layer (the card-set reader) gets two thirds
# of the time, the remote control's packet decoder the rest.
#
#   tools/run_fuzz.sh SECONDS [BUILD_DIR]
#
# BUILD_DIR (default build-fuzz, relative to the current folder) is a clang
# build of its own. The seeds are the INI fixtures of the tests; inputs found
# along the way are kept in BUILD_DIR/fuzz-corpus/ini (and .../osc, seeded from tests/fixtures/osc), and an input that
# crashes, leaks or hangs is saved in BUILD_DIR/fuzz-artifacts/ and makes the
# script exit non-zero.
set -euo pipefail

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [BUILD_DIR]" >&2
  exit 2
fi
seconds=$1
build_dir=${2:-build-fuzz}
root=$(cd "$(dirname "$0")/.." && pwd)

cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSPOTDECK_FUZZ=ON -DSPOTDECK_TESTS=OFF -DSPOTDECK_BENCH=OFF
# one build at a time on this machine
flock /tmp/spotdeck-build.lock cmake --build "$build_dir" -j2 --target fuzz_ini fuzz_osc

artifacts="$build_dir/fuzz-artifacts"
mkdir -p "$build_dir/fuzz-corpus/ini" "$build_dir/fuzz-corpus/osc" "$artifacts"
osc_seconds=$((seconds / 3))
ini_seconds=$((seconds - osc_seconds))

# libFuzzer exits non-zero on a crash, a sanitizer report, a leak, a timeout
# (-timeout, seconds per input) or too much memory (-rss_limit_mb).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
"$build_dir/tools/fuzz/fuzz_ini" \
  -max_total_time="$ini_seconds" \
  -rss_limit_mb=2048 \
  -timeout=10 \
  -max_len=16384 \
  -print_final_stats=1 \
  -artifact_prefix="$artifacts/" \
  "$build_dir/fuzz-corpus/ini" "$root/tests/fixtures/ini"
# a little longer than the largest datagram taken, so the refusal of
# oversized ones is reached too
if [ "$osc_seconds" -gt 0 ]; then
  "$build_dir/tools/fuzz/fuzz_osc" \
    -max_total_time="$osc_seconds" \
    -rss_limit_mb=2048 \
    -timeout=10 \
    -max_len=1100 \
    -print_final_stats=1 \
    -artifact_prefix="$artifacts/" \
    "$build_dir/fuzz-corpus/osc" "$root/tests/fixtures/osc"
fi

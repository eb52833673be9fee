#!/usr/bin/env bash
# Set-up, build, start and test of Spotdeck on Debian 12.
#   tools/spotdeck.sh run    install what is missing, build, start Spotdeck
#   tools/spotdeck.sh test   install what is missing, build, run every test
#                            (plain build, then AddressSanitizer and
#                            UndefinedBehaviorSanitizer build, then a
#                            ThreadSanitizer build of the threaded tests,
#                            then 60 s of fuzzing)
#   tools/spotdeck.sh build  install what is missing and build only
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
mode=${1:-run}
jobs=${SPOTDECK_JOBS:-2}

die() { echo "spotdeck: $*" >&2; exit 1; }

# Debian packages the build, the program and the tests need.
PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-qpa-plugins libgl1-mesa-dev
  libsndfile1-dev libsamplerate0-dev librtaudio-dev librtmidi-dev
  libebur128-dev
  jackd2 libjack-jackd2-dev libasound2-dev
  qt6-translations-l10n
  fonts-liberation xdg-utils procps
  clang libclang-rt-14-dev
  xvfb xauth openbox x11-utils libx11-dev
  at-spi2-core libatspi2.0-dev dbus-daemon dbus-bin
  fuse3 libfuse3-dev
  liblo-dev liblo-tools
  gdb
)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "spotdeck: installing ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "these packages are missing and sudo is not available: ${missing[*]}"
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q || die "apt-get update failed"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" \
    || die "apt-get install failed for: ${missing[*]}"
}

build() { # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S "$here" -B "$dir" -G Ninja "$@" || die "cmake configure failed ($dir)"
  cmake --build "$dir" -j"$jobs" || die "build failed ($dir)"
}

run_tests() { # run_tests DIR
  local dir=$1
  # what a JACK server or client killed earlier left in shared memory would
  # hold every JACK client of the tests (only when no server runs)
  "$here/tests/jack/jackctl.sh" sweep
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$jobs") || die "tests failed ($dir)"
}

case "$mode" in
  run)
    # The display first: a newcomer without one learns it before the build.
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      die "no display (DISPLAY and WAYLAND_DISPLAY are empty). Start it under a virtual display with: xvfb-run -a tools/spotdeck.sh run"
    fi
    if [ -z "${WAYLAND_DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && ! xdpyinfo >/dev/null 2>&1; then
      die "the display $DISPLAY does not answer. Start it under a virtual display with: xvfb-run -a tools/spotdeck.sh run"
    fi
    install_missing
    build "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPOTDECK_TESTS=OFF -DSPOTDECK_BENCH=OFF
    "$here/tools/make_demo.sh" "$here/build/bin" || echo "spotdeck: the demo card set could not be made; starting without it"
    exec "$here/build/bin/spotdeck"
    ;;
  build)
    install_missing
    build "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ;;
  test)
    install_missing
    build "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_tests "$here/build"
    echo "spotdeck: sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
    build "$here/build-asan" -DCMAKE_BUILD_TYPE=Debug -DSPOTDECK_SANITIZE=ON -DSPOTDECK_BENCH=OFF
    # Leak reports are left to the fuzz run: Qt, fontconfig and libjack keep
    # process-wide allocations that are never freed by design.
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      run_tests "$here/build-asan"
    echo "spotdeck: ThreadSanitizer build of the threaded tests (output, voices, note starts, MIDI)"
    cmake -S "$here" -B "$here/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPOTDECK_TSAN=ON \
      -DSPOTDECK_BENCH=OFF || die "cmake configure failed (build-tsan)"
    cmake --build "$here/build-tsan" -j"$jobs" --target spotdeck_tsan_tests || die "build failed (build-tsan)"
    # ThreadSanitizer maps its shadow memory at fixed places; with the address
    # randomisation of some kernels (vm.mmap_rnd_bits above 28) it stops with
    # "unexpected memory mapping". setarch -R runs the tests without address
    # randomisation (no root needed); the tests' options and suppressions are
    # set in tests/CMakeLists.txt.
    aslr_off=()
    if setarch "$(uname -m)" -R true 2>/dev/null; then
      aslr_off=(setarch "$(uname -m)" -R)
    fi
    "$here/tests/jack/jackctl.sh" sweep
    (cd "$here/build-tsan" && "${aslr_off[@]}" ctest -L tsan --output-on-failure --timeout 600 -j"$jobs") \
      || die "tests failed (build-tsan)"
    if [ -x "$here/tools/run_fuzz.sh" ]; then
      echo "spotdeck: fuzzing the card-set reader and the remote control's packet decoder for 60 s"
      "$here/tools/run_fuzz.sh" 60 "$here/build-fuzz" || die "fuzzing found a fault"
    fi
    echo "spotdeck: all tests passed"
    ;;
  *)
    die "usage: tools/spotdeck.sh run|test|build"
    ;;
esac

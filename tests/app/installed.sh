#!/usr/bin/env bash
# Installs the build into a temporary prefix, makes the prefix read-only and
# runs the installed program as an ordinary user (nobody, when started as
# root) with XDG folders of its own:
#   - the installed files: guide, demo set, a binary without debug information;
#   - the test program twice, as two starts of the program (first start with
#     the demo set; what was added, moved and chosen comes back);
#   - the installed executable itself: it starts, prints one line naming the
#     sound output and the MIDI services, and nothing of the libraries'.
#   installed.sh BUILD_DIR TEST_PROGRAM
set -u
build=${1:?build folder}; test_program=${2:?test program}
fail() { echo "FAIL: $*"; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"
jack_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  if [ -n "$jack_pid" ]; then
    kill -TERM "$jack_pid" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$jack_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$jack_pid" 2>/dev/null
  fi
  chmod -R u+w "$tmp" 2>/dev/null
  [ -n "${KEEP_TMP:-}" ] && { echo "kept $tmp"; return; }
  rm -rf "$tmp"
}
trap cleanup EXIT

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "cmake --install"; }
[ -f "$prefix/share/doc/spotdeck/a_lire.txt" ] || fail "the guide is not in share/doc/spotdeck"
[ -f "$prefix/share/spotdeck/Cards.dat" ] || fail "the demo set is not in share/spotdeck"
ls "$prefix"/share/spotdeck/demo/*.wav >/dev/null 2>&1 || fail "the demo sounds are not in share/spotdeck/demo"
if readelf -S "$prefix/bin/spotdeck" | grep -q '\.debug_info'; then fail "the installed binary carries debug information"; fi
[ -e "$prefix/bin/a_lire.txt" ] && fail "the guide landed in bin/"
chmod -R a-w "$prefix"

home="$tmp/home"
mkdir -p "$home/run" "$tmp/test"
chmod 700 "$home/run"
cp "$test_program" "$tmp/test/"
runas=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$home"
  runas=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
userenv=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
         XDG_RUNTIME_DIR="$home/run" LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen JACK_NO_AUDIO_RESERVATION=1
         SPOTDECK_TEST_PREFIX="$prefix")

# The user's own JACK server (dummy driver), for the MIDI device to choose.
server="spotdeck-installed-$$"
"${runas[@]}" "${userenv[@]}" JACK_DEFAULT_SERVER="$server" \
  jackd -n "$server" --no-realtime -d dummy -r 48000 -p 256 >"$tmp/jackd.log" 2>&1 &
jack_pid=$!
up=
for _ in $(seq 1 100); do
  if "${runas[@]}" "${userenv[@]}" JACK_DEFAULT_SERVER="$server" timeout 2 jack_lsp >/dev/null 2>&1; then up=1; break; fi
  kill -0 "$jack_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$up" ] || { cat "$tmp/jackd.log"; fail "the user's JACK server did not start"; }

for step in firstStart nextStart; do
  echo "== $step"
  "${runas[@]}" "${userenv[@]}" JACK_DEFAULT_SERVER="$server" "$tmp/test/$(basename "$test_program")" "$step" \
    || fail "$step"
done

# start_program NAME ENV...: the installed executable started as the user
# with that environment, its console in $tmp/NAME.out and $tmp/NAME.err,
# once it has printed its start line; stop_program ends it.
start_program() {
  local name=$1; shift
  "${runas[@]}" "$@" "$prefix/bin/spotdeck" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  app_pid=$!
  for _ in $(seq 1 300); do
    grep -q '^Spotdeck - ' "$tmp/$name.err" && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^Spotdeck - ' "$tmp/$name.err" || { cat "$tmp/$name.err"; fail "no start line ($name)"; }
}
stop_program() { kill -TERM "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; app_pid=; }

# The installed executable, where no sound server runs: one line, no noise.
echo "== the installed program's console"
start_program console "${userenv[@]}" JACK_DEFAULT_SERVER=spotdeck-no-such-server
# the outputs are retried a few times a second while none is found: let it retry
sleep 2
stop_program
cat "$tmp/console.out" "$tmp/console.err"
[ "$(grep -c '^Spotdeck - ' "$tmp/console.err")" -eq 1 ] || fail "the start line is not printed once"
# Qt's offscreen platform says it cannot pass size hints: not ours
noise=$(cat "$tmp/console.out" "$tmp/console.err" | grep -v '^Spotdeck - ' | grep -v 'propagateSizeHints' | grep -v '^$' || true)
[ -z "$noise" ] || fail "the console shows more than the start line"
# As a system service or a kiosk starts it: no usable home folder, no
# runtime folder, no sound server. The sound libraries that cannot be quieted
# (libpulse: "Failed to create secure directory") print at each attempt on
# an output; the attempts back off (0.4 s doubling up to 30 s), so their
# lines grow with the logarithm of the time, not with the time.
echo "== as a service: no home, no runtime folder"
svcenv=(env -i PATH=/usr/bin:/bin HOME=/nonexistent LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen
        JACK_NO_AUDIO_RESERVATION=1 JACK_DEFAULT_SERVER=spotdeck-no-such-server)
started=$(date +%s%N)
start_program service "${svcenv[@]}"
sleep 8
stop_program
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
lines=$(grep -c 'Failed to create secure directory' "$tmp/service.err" || true)
# attempts at 0, 0.4, 1.2, 2.8, 6.0, 12.4... s: at most 2 + log2(t / 0.4 s)
bound=$(awk -v t="$elapsed_ms" 'BEGIN { n = 2; while (t >= 400) { t /= 2; n++ } print n }')
echo "libpulse's lines: $lines in $elapsed_ms ms (at most $bound with the back-off)"
[ "$lines" -le "$bound" ] || { cat "$tmp/service.err"; fail "the outputs are retried without backing off"; }
[ "$(grep -c '^Spotdeck - ' "$tmp/service.err")" -eq 1 ] || fail "the start line is not printed once as a service"
echo "PASS"

#!/usr/bin/env bash
# Starts or stops the private JACK server that the sound and MIDI tests use:
# dummy driver, 48 kHz, 256 frames per period, never realtime, under a name of
# its own so that a user's JACK server is never touched.
#   jackctl.sh start NAME PIDFILE
#   jackctl.sh stop  NAME PIDFILE
#   jackctl.sh sweep      when no JACK server lives: clears what killed
#                         servers and clients left in shared memory
set -u
cmd=${1:?start, stop or sweep}

stop_server() {
  if [ -f "$pidfile" ]; then
    pid=$(cat "$pidfile")
    if kill -0 "$pid" 2>/dev/null; then
      kill -CONT "$pid" 2>/dev/null   # a test may have left it stopped
      kill -TERM "$pid" 2>/dev/null
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null
    fi
    rm -f "$pidfile"
  fi
}

# True when the registry exists and none of its 8 entries (a 24-byte header,
# then 264 bytes each, the server's pid first) names a live process.
registry_all_dead() {
  local reg=/dev/shm/jack-shm-registry k pid st
  [ -f "$reg" ] || return 1
  for k in 0 1 2 3 4 5 6 7; do
    pid=$(od -An -t d4 -j $((24 + 264 * k)) -N 4 "$reg" 2>/dev/null | tr -d ' ')
    [ -n "$pid" ] || return 1
    [ "$pid" -gt 0 ] 2>/dev/null || continue
    st=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
    if [ -n "$st" ] && [ "$st" != Z ]; then return 1; fi
  done
  return 0
}

# True when a jackd process lives (a zombie does not count).
jackd_alive() {
  local pid st
  for pid in $(pgrep -x jackd 2>/dev/null); do
    st=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
    if [ -n "$st" ] && [ "$st" != Z ]; then return 0; fi
  done
  return 1
}

if [ "$cmd" = sweep ]; then
  # A server or client killed in the middle of a call can leave the metadata
  # database's lock (jack_db-*) taken: every later jack_client_open, even one
  # for a server that does not exist, then waits for ever. With no server
  # alive nothing there is in use.
  if ! jackd_alive && { [ ! -f /dev/shm/jack-shm-registry ] || registry_all_dead; }; then
    rm -rf /dev/shm/jack-shm-registry /dev/shm/jack_sem.* /dev/shm/jack_db* 2>/dev/null || true
  fi
  exit 0
fi
name=${2:?server name}; pidfile=${3:?pid file}
export JACK_DEFAULT_SERVER="$name"
export JACK_NO_AUDIO_RESERVATION=1

case "$cmd" in
  start)
    stop_server
    # a server of the same name left over by a run that crashed (ours: the
    # name is this build's own)
    if pgrep -f "^jackd -n $name " >/dev/null 2>&1; then
      pkill -CONT -f "^jackd -n $name " 2>/dev/null
      pkill -TERM -f "^jackd -n $name " 2>/dev/null
      for _ in $(seq 1 50); do pgrep -f "^jackd -n $name " >/dev/null 2>&1 || break; sleep 0.1; done
      pkill -KILL -f "^jackd -n $name " 2>/dev/null
    fi
    command -v jackd >/dev/null || { echo "jackd is not installed (package jackd2)"; exit 1; }
    # A server killed while a client was attached leaves its entry in the
    # shared registry, which holds only a few servers. When every server the
    # registry names is gone, those entries are stale: clear them. Judged by
    # the registry's own entries, not by the process list, so that a server
    # another run has just started (and registered) is never cut off.
    if registry_all_dead; then
      rm -f /dev/shm/jack-shm-registry /dev/shm/jack_sem.* /dev/shm/jack_db* 2>/dev/null || true
    fi
    log="${pidfile%.pid}.log"
    setsid jackd -n "$name" --no-realtime -d dummy -r 48000 -p 256 >"$log" 2>&1 &
    echo $! > "$pidfile"
    for _ in $(seq 1 100); do
      if timeout 2 jack_lsp >/dev/null 2>&1; then echo "JACK server $name is up"; exit 0; fi
      kill -0 "$(cat "$pidfile")" 2>/dev/null || break
      sleep 0.1
    done
    echo "JACK server $name did not start:"; cat "$log"; exit 1 ;;
  stop)
    stop_server; echo "JACK server $name stopped" ;;
  *) echo "usage: $0 start|stop NAME PIDFILE"; exit 2 ;;
esac

#!/usr/bin/env bash
# Starts or stops the private JACK server that the sound and MIDI tests use:
# dummy driver, 48 kHz, 256 frames per period, never realtime, under a name of
# its own so that a user's JACK server is never touched.
#   jackctl.sh start NAME PIDFILE
#   jackctl.sh stop  NAME PIDFILE
set -u
cmd=${1:?start or stop}; name=${2:?server name}; pidfile=${3:?pid file}
export JACK_DEFAULT_SERVER="$name"
export JACK_NO_AUDIO_RESERVATION=1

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
    # shared registry, which holds only a few servers. When no JACK server
    # runs at all on this machine, those entries are stale: clear them.
    if ! pgrep -x jackd >/dev/null 2>&1 && ! pgrep -x jackdbus >/dev/null 2>&1; then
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

#!/usr/bin/env bash
# Runs a test program with a private D-Bus session bus and an accessibility
# bus (at-spi-bus-launcher) in it, as a desktop with a screen reader has.
# Meant to run inside with_wm.sh (the launcher needs the X display).
#   with_atspi.sh PROGRAM [ARGS...]
set -u
command -v dbus-daemon >/dev/null || { echo "dbus-daemon is not installed (package dbus-daemon)"; exit 1; }
launcher=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher" ] || { echo "at-spi-bus-launcher is not installed (package at-spi2-core)"; exit 1; }
tmp=$(mktemp -d)
cleanup() {
  [ -n "${al:-}" ] && kill "$al" 2>/dev/null
  [ -n "${buspid:-}" ] && kill "$buspid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
dbus-daemon --session --fork --nosyslog --print-address=1 --print-pid=1 >"$tmp/bus"
busaddr=$(sed -n 1p "$tmp/bus")
buspid=$(sed -n 2p "$tmp/bus")
[ -n "$busaddr" ] || { echo "dbus-daemon did not start"; exit 1; }
export DBUS_SESSION_BUS_ADDRESS="$busaddr"
unset AT_SPI_BUS_ADDRESS
"$launcher" --launch-immediately >/dev/null 2>&1 &
al=$!
# the accessibility bus is up when the launcher answers with its address
for _ in $(seq 1 100); do
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null \
    | grep -q 'unix:' && break
  sleep 0.1
done
"$@"

#!/usr/bin/env bash
# Runs a test program on a private X display (Xvfb) under a real window
# manager (openbox), so that window frames behave as on a desktop.
#   with_wm.sh PROGRAM [ARGS...]
set -u
command -v Xvfb >/dev/null || { echo "Xvfb is not installed (package xvfb)"; exit 1; }
command -v openbox >/dev/null || { echo "openbox is not installed (package openbox)"; exit 1; }
tmp=$(mktemp -d)
cleanup() {
  [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null
  [ -n "${xs:-}" ] && kill "$xs" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
# the server picks a free display number and writes it to fd 3
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
xs=$!
for _ in $(seq 1 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -1 "$tmp/display")"
HOME="$tmp" openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# the window manager is up when it has set its check window on the root
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
export QT_QPA_PLATFORM=xcb
"$@"

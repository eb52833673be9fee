#!/usr/bin/env bash
# Runs a test program; when it is still running after LIMIT seconds, prints
# the stack of every thread of it (and of its own children) with gdb, when
# there is one, then ends it: a test that hangs on another machine says
# where. ctest's own time limit is set a little beyond LIMIT.
#   stacks_on_hang.sh LIMIT PROGRAM [ARGS...]
limit=$1
shift
"$@" &
pid=$!
# the timer holds none of the test's output: ctest waits for those to close
sleep "$limit" </dev/null >/dev/null 2>&1 &
timer=$!
wait -n -p ended "$pid" "$timer"
rc=$?
if [ "${ended:-}" = "$pid" ]; then
  kill "$timer" 2>/dev/null
  exit "$rc"
fi
echo "stacks_on_hang: $(basename "$1") still runs after ${limit} s; the stacks of its threads follow" >&2
if command -v gdb >/dev/null; then
  for p in "$pid" $(pgrep -P "$pid"); do
    echo "---- process $p: $(tr '\0' ' ' </proc/"$p"/cmdline 2>/dev/null | cut -c1-200)" >&2
    timeout 90 gdb -p "$p" -batch -nx -ex "set pagination off" -ex "thread apply all bt 30" 2>&1 \
      | grep -E '^(Thread|#)' >&2
  done
else
  echo "stacks_on_hang: no gdb here" >&2
fi
kill -TERM "$pid" 2>/dev/null
for _ in 1 2 3 4 5 6 7 8 9 10; do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit 1

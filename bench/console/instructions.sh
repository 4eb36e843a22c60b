#!/bin/sh
# Instructions (callgrind) the graphical console spends on the three roads
# that bench/console/run.sh times, counted on the same X server set-up
# (tests/gui_xvfb.sh): start-up until the window has shown its prompt, 20
# typed keys (10 letters and 10 Backspaces) with 10,000 lines in the buffer,
# and a script that prints 20,000 lines of 80 characters (the whole process).
# The keys are counted each from its press until the console has handled and
# painted it, after the prints are painted and a few keys have been typed
# first (the console's functions compiled at their first use are not
# counted), less the console's idle timer ticks meanwhile. Counts do not
# depend on the machine's load, as the times beside them do. If the console
# dies or never settles, the script stops with a message and status 1.
#   bench/console/instructions.sh [BUILD-DIR]     (default: build)
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
build=$(cd "$build" && pwd)
command -v valgrind >/dev/null || { echo "valgrind is missing"; exit 2; }
if [ -z "$QEL_INSTRUCTIONS_INNER" ]; then
  QEL_INSTRUCTIONS_INNER=1 exec "$here/../../tests/gui_xvfb.sh" "$0" "$build"
fi
qel=$build/qel
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir -p "$XDG_CONFIG_HOME/qel/Qel-Console"
printf 'Qel [\n\tPurpose: "Qel Console Configuration File"\n]\n\nwin-pos: (200, 200) win-size: 760x500 font-name: "DejaVu Sans Mono" font-size: 11\n' \
  >"$XDG_CONFIG_HOME/qel/Qel-Console/console-cfg.qel"
total() { callgrind_annotate "$1" 2>/dev/null | sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p'; }
# The same less what the console's timer ticks spent (its idle ticks fall
# in the waits for each key to settle, and their number follows the load).
untimed() {
  all=$(total "$1" | tr -d ,)
  ticks=$(callgrind_annotate --inclusive=yes "$1" 2>/dev/null | sed -n 's/^ *\([0-9,]*\) .*loop::(anonymous namespace)::on_timer(.*/\1/p' | head -1 | tr -d ,)
  [ -n "$ticks" ] || echo "instructions.sh: no timer ticks found in $1: nothing left out" >&2
  echo $((all - ${ticks:-0})) | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'
}
shown() { timeout 120 xdotool search --sync --onlyvisible --name "^Qel Console$" | head -1; }
# The state letter of process $1 and the CPU time it has spent (clock ticks).
cpu() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $1, $12 + $13}'; }
# Waits until process $1 has done what it was given: first for it to start
# (up to a second: the X server delivers a key in its own time), then until it
# has slept with no CPU time spent over five samples a tenth of a second
# apart (a busy process, even one the machine's load holds back, is running or
# spends time). Each sample waits for an answer of the X server too: a
# process that waits for a server the load holds back sleeps meanwhile. At
# most two minutes. Fails if the process has gone or has not settled by then.
settle() {
  was=$(cpu "$1"); n=0
  while [ $n -lt 10 ] && [ "$(cpu "$1")" = "$was" ]; do
    [ -d "/proc/$1" ] || return 1
    sleep 0.1; n=$((n + 1))
  done
  was=$(cpu "$1"); quiet=0; n=0
  while [ $quiet -lt 5 ]; do
    [ -d "/proc/$1" ] && [ $n -lt 1200 ] || return 1
    sleep 0.1; n=$((n + 1))
    xdotool getwindowfocus >/dev/null 2>&1
    now=$(cpu "$1")
    case "$now" in
      "S ${was#* }") quiet=$((quiet + 1)) ;;
      *) quiet=0 ;;
    esac
    was=$now
  done
}
# Stops the script, and the console ($pid), with the message $1.
stop() {
  kill "$pid" 2>/dev/null
  echo "instructions.sh: $1" >&2
  exit 1
}
# Settles process $1, or stops the script.
settle_or_stop() { settle "$1" || stop "the console died or never settled"; }

# Start-up: the first window and its prompt, then two seconds of nothing.
valgrind --tool=callgrind --callgrind-out-file="$work/start" "$qel" 2>/dev/null &
pid=$!
[ -n "$(shown)" ] || stop "the console's window never showed"
sleep 4
callgrind_control -d $pid >/dev/null 2>&1
kill $pid; wait $pid 2>/dev/null
echo "start-up to the first prompt:       $(total "$work/start.1") instructions"

# Typing: each key counted from its press to the end of its painting, after
# the prints are painted and after a few keys typed first.
# (the console's timer stopped once the prints are in: its ticks under
# valgrind keep the console from ever settling between the keys)
printf 'Qel []\ngui-console-ctx/caret-rate: none\ngui-console-ctx/caret/rate: none\nrepeat i 10000 [print i]\ngui-console-ctx/terminal/refresh/force\ngui-console-ctx/console/rate: none\nwrite %%%s ""\n' \
  "$work/printed" >prep.qel
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/keys" "$qel" --catch prep.qel 2>/dev/null &
pid=$!
win=$(shown)
[ -n "$win" ] || stop "the console's window never showed"
xdotool windowfocus --sync "$win"
n=0
while [ ! -e "$work/printed" ] && [ -d "/proc/$pid" ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done
settle_or_stop $pid
for k in x x BackSpace BackSpace; do
  xdotool key $k
  settle_or_stop $pid
done
for k in x x x x x x x x x x BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace; do
  callgrind_control -i on $pid >/dev/null 2>&1
  xdotool key $k
  settle_or_stop $pid
  callgrind_control -i off $pid >/dev/null 2>&1
done
callgrind_control -d $pid >/dev/null 2>&1
kill $pid; wait $pid 2>/dev/null
echo "20 typed keys, painted:             $(untimed "$work/keys.1") instructions"

# Output: the whole process.
printf 'Qel []\nline: copy/part "0123456789 The quick brown fox jumps over the lazy dog; pack my box with five dozen" 80\nloop 20000 [print line]\nquit\n' >lines.qel
# (--catch: in the console window, not as a command-line program.)
valgrind --tool=callgrind --callgrind-out-file="$work/lines" "$qel" --catch lines.qel 2>/dev/null
echo "20,000 printed lines (the process): $(total "$work/lines") instructions"

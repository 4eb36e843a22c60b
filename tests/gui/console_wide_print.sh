#!/bin/sh
# A printed line of wide characters in the graphical console, under
# tests/gui_xvfb.sh: tests/gui/console/wide_print.qel, typed at the prompt,
# prints a line 30 times the columns long, which the console cuts into lines
# of the columns' cells, and looks at the console's pixels: each row fits
# the box and shows its characters, and nothing right of them.
# Usage: console_wide_print.sh QEL
qel=$1
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d) || exit 1
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; seen_err; rm -rf "$dir"' EXIT
. "$here/checks.sh"
cp "$here/console/wide_print.qel" "$dir/"

start_console 300 200 || exit 1
xdotool type --delay 20 'do %wide_print.qel'
xdotool key Return
report_results 60 "look at the printed line"
exit $fail

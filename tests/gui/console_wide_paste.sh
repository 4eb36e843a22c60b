#!/bin/sh
# A line of wide characters pasted into the graphical console on the user's
# road, under tests/gui_xvfb.sh: the clipboard set by xclip, Ctrl+V sent with
# xdotool to the console's window. tests/gui/console/wide_paste.qel, typed at
# the prompt first, then looks at the console's pixels: the prompt and the
# line's last character show, or, for a line long enough to be cut into rows
# (30 times the columns), the rows that show fit the box, their characters
# showing; then, after 40 keys Left, that the caret stands at its character.
# Usage: console_wide_paste.sh QEL [COUNT]  (300 characters unless said)
qel=$1
here=$(cd "$(dirname "$0")" && pwd)
command -v xclip >/dev/null || { echo "xclip is missing (tools/install-deps --test)"; exit 77; }
dir=$(mktemp -d) || exit 1
clip=
pid=
trap '[ -n "$clip" ] && kill $clip 2>/dev/null; [ -n "$pid" ] && kill $pid 2>/dev/null; seen_err; rm -rf "$dir"' EXIT
. "$here/checks.sh"
cp "$here/console/wide_paste.qel" "$dir/"

# COUNT times U+6F22, a character two columns wide.
count=${2:-300}
echo $count >"$dir/count.txt"
i=0
while [ $i -lt $count ]; do printf '\346\274\242'; i=$((i + 1)); done >"$dir/line.txt"
xclip -selection clipboard -quiet -i "$dir/line.txt" >/dev/null 2>&1 &
clip=$!

start_console 300 200 || exit 1
xdotool type --delay 20 'do %wide_paste.qel'
xdotool key Return
xdotool type --delay 20 'write %ready.txt "r"'
xdotool key Return
wait_file ready.txt 20 || { echo "FAIL the first typed lines: $(cat "$dir/err")"; exit 1; }

xdotool key ctrl+v
if wait_file looked.txt 30; then
  xdotool key --delay 20 --repeat 40 Left
else
  bad "the console did not look at the pasted line within 30 s: $(cat "$dir/err")"
fi
report_results 30 "look at the caret"
exit $fail

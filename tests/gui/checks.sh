# What the console's display test scripts share; sourced after $dir is set.
# Under the collector stress (collecting at every allocation) the console's
# code runs many times slower: time limits are multiplied by $slow.
slow=1
[ -n "$QEL_GC_STRESS" ] && [ "$QEL_GC_STRESS" != 0 ] && slow=30
fail=0
# seen_err: copies $dir/err (the standard error of the process just run,
# kept there for the checks) to this script's standard error, where
# tests/gui_xvfb.sh looks for GTK and GLib warnings.
seen_err() { if [ -f "$dir/err" ]; then cat "$dir/err" >&2; fi; }
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }
# wait_file NAME [SECONDS]: waits for $dir/NAME to be written (at most 20 s
# unless said); true when it came in time.
wait_file() {
  i=0
  while [ ! -s "$dir/$1" ] && [ $i -lt $((${2:-20} * 10 * slow)) ]; do sleep 0.1; i=$((i + 1)); done
  [ -s "$dir/$1" ]
}
# report_results SECONDS WHAT: waits for the checks' $dir/results.txt (at
# most SECONDS), prints it, and fails on a FAIL line in it or on its missing
# last line "done"; without it, fails as the console that did not WHAT in
# time.
report_results() {
  if wait_file results.txt "$1"; then
    cat "$dir/results.txt"
    grep -q '^FAIL' "$dir/results.txt" && fail=1
    grep -q '^done$' "$dir/results.txt" || bad "the checks did not end"
  else
    bad "the console did not $2 within $1 s: $(cat "$dir/err")"
  fi
}
# console_window [X Y]: waits for the window of the qel started in the
# background, puts the pointer at X,Y in it (100,100 unless said) and focuses
# it for the keyboard; false when it never showed. Sets $wid.
console_window() {
  wid=$(timeout $((30 * slow)) xdotool search --sync --onlyvisible --name "^Qel Console$" | head -1)
  [ -n "$wid" ] || return 1
  xdotool mousemove --window "$wid" "${1:-100}" "${2:-100}"
  xdotool windowfocus --sync "$wid" 2>/dev/null
  return 0
}
# start_console [X Y]: starts $qel in $dir in the background ($pid; its
# standard error in $dir/err) and waits for its window as console_window
# does; when the window never shows, says so, stops it and is false.
start_console() {
  (cd "$dir" && exec "$qel" </dev/null 2>"$dir/err") &
  pid=$!
  console_window "$@" && return 0
  echo "FAIL the console's window never showed: $(cat "$dir/err")"
  kill $pid 2>/dev/null
  return 1
}

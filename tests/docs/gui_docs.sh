#!/bin/sh
# The guide's chapters on the GUI, under the display wrapper
# (tests/gui_xvfb.sh): their examples run with tests/docs/driver.qel acting
# as the user, and the pictures of docs/images/ must be what the system
# draws today: the styles' pictures that tools/doc_images.qel makes and the
# windows the examples save (`snap`), byte for byte.
#   gui_docs.sh QEL SOURCE-DIR DOC.md... [--update]
# With --update, the pictures made are copied into docs/images/ instead of
# being compared (run it so after a change that changes how faces look).
qel=$1
src=$2
shift 2
update=
docs=
for a in "$@"; do
  if [ "$a" = --update ]; then update=1; else docs="$docs $a"; fi
done
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
made=$tmp/pictures
mkdir -p "$made"
status=0
# (a caret that blinks would make the pictures differ from one run to the
# next: it stays on, as in the examples' windows)
mkdir -p "$tmp/config/gtk-3.0"
printf '[Settings]\ngtk-cursor-blink = false\n' >"$tmp/config/gtk-3.0/settings.ini"
env -u QEL_GC_STRESS XDG_CONFIG_HOME="$tmp/config" "$qel" "$src/tools/doc_images.qel" "$made" || status=1
# The console window: the script runs in it when standard output is
# neither a terminal, a pipe nor a file.
env -u QEL_GC_STRESS XDG_CONFIG_HOME="$tmp/config" "$qel" --catch "$src/tools/doc_console.qel" \
  "$made/console-window.png" </dev/null >/dev/null 2>"$tmp/console-err" || status=1
cat "$tmp/console-err" >&2
[ -s "$made/console-window.png" ] || { echo "FAIL the console window's picture was not made"; status=1; }
# shellcheck disable=SC2086
"${PYTHON:-python3}" "$src/tests/docs/check_docs.py" --driver "$src/tests/docs/driver.qel" --snapshots "$made" \
  "$qel" $docs || status=1
images=$src/docs/images
if [ -n "$update" ]; then
  rm -f "$images"/*.png
  cp "$made"/*.png "$images"/
  echo "docs/images/: $(ls "$made" | wc -l) pictures"
  exit $status
fi
for f in "$made"/*.png; do
  name=$(basename "$f")
  if [ ! -f "$images/$name" ]; then
    echo "FAIL docs/images/$name is missing (gui_docs.sh --update makes it)"
    status=1
  elif ! cmp -s "$f" "$images/$name"; then
    echo "FAIL docs/images/$name is not what the system draws now (gui_docs.sh --update makes it anew)"
    status=1
  fi
done
for f in "$images"/*.png; do
  [ -f "$made/$(basename "$f")" ] || { echo "FAIL docs/images/$(basename "$f") is made by nothing"; status=1; }
done
[ $status = 0 ] && echo "the pictures of docs/images/ are current"
exit $status

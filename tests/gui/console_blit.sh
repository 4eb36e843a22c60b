#!/bin/sh
# A typed key's cell and caret drawn straight on the console's window show
# exactly what the toolkit's frame draws there: after real keys (xdotool),
# the window's pixels on the screen equal those it shows once another
# window covered it whole and went (an expose: the whole window drawn again
# by the toolkit's frame). Keys are typed left of a button face placed on
# the input row, then under it (the button must stay over the typed text),
# and while another window covers part of the row, then after it goes;
# then Backspaces take typed keys out again (a cell goes back to what it
# showed before a key: the row's pixels a key compares with must be those
# the last key left).
# Usage: console_blit.sh QEL
qel=$1
# Pixels of a drawing road, waited for key by key: the collector-stress mode
# would only slow it past its time; gui/console_window drives the same
# roads under it.
unset QEL_GC_STRESS
dir=$(mktemp -d) || exit 1
trap 'seen_err; rm -rf "$dir"' EXIT
. "$(dirname "$0")/checks.sh"

# Once the prompt waits with its caret shown, a button is put on the input
# row, eight cells right of the caret, as tall as the caret. (It has no
# label: the toolkit draws a label cut by a small area with pixels of its
# glyphs unlike those of the label drawn whole.)
cat >"$dir/blit.qel" <<'QEL'
Qel []
gui-console-ctx/caret-rate: none
gui-console-ctx/caret/rate: none
t: gui-console-ctx/terminal
c: gui-console-ctx/caret
; (lines enough to fill the window: the prompt waits on its last row, and a
; key paints that row alone, as in a console that has printed for a while)
repeat i 60 [print i]
probe: make face! [type: 'base offset: 0x0 size: 1x1 rate: 10 actors: object [on-time: func [f e /local b][
	unless all [t/ask? c/enabled?] [exit]
	remove find/same f/parent/pane f
	b: make face! [type: 'button text: "" offset: c/offset + as-pair 8 * 7 0  size: as-pair 40 c/size/y]
	append c/parent/pane b
	write %placed.txt mold b/offset
]]]
append gui-console-ctx/win/pane probe
QEL
(cd "$dir" && exec "$qel" --catch blit.qel </dev/null 2>"$dir/err") &
pid=$!
console_window || { bad "the console's window never showed: $(cat "$dir/err")"; exit 1; }
wait_file placed.txt 30 || { bad "the button was not placed: $(cat "$dir/err")"; kill $pid; exit 1; }

/usr/bin/python3 - "$wid" "$slow" <<'PY'
import os, subprocess, sys, time
from PIL import ImageChops, ImageGrab
wid, slow = sys.argv[1], int(sys.argv[2])
failed = False

def geometry():
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout
    g = dict(kv.split("=", 1) for kv in out.split())
    return tuple(int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

def grab():
    x, y, w, h = geometry()
    return ImageGrab.grab(bbox=(x, y, x + w, y + h), xdisplay=os.environ["DISPLAY"]).convert("RGB")

def settled(unlike=None):
    # The window's pixels once they stay the same for a few looks (and,
    # when given, differ from `unlike`: what the keys changed has shown).
    last, same, limit = None, 0, time.monotonic() + 20 * slow
    while time.monotonic() < limit:
        now = grab()
        if last is not None and ImageChops.difference(now, last).getbbox() is None:
            same += 1
            if same >= 3 and (unlike is None or ImageChops.difference(now, unlike).getbbox() is not None):
                return now
        else:
            same = 0
        last = now
        time.sleep(0.1)
    return last

def cover(x, y, w, h):
    # Another window over the rectangle of the screen, until it is closed.
    p = subprocess.Popen(["xmessage", "-geometry", "%dx%d+%d+%d" % (w, h, x, y), "cover"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    limit = time.monotonic() + 20 * slow
    while time.monotonic() < limit:
        if subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid)],
                          capture_output=True).stdout.strip():
            break
        time.sleep(0.05)
    time.sleep(0.2)
    return p

def drawn_again():
    # The whole window drawn by the toolkit's frame: covered whole, uncovered.
    x, y, w, h = geometry()
    p = cover(x - 10, y - 10, w + 20, h + 20)
    p.kill()
    p.wait()
    return settled()

def check(what, keys, during=None):
    global failed
    before = settled()
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], capture_output=True)
    subprocess.run(["xdotool", "type", "--delay", "60", keys])
    if during:
        during()
    shown = settled(before)
    again = drawn_again()
    box = ImageChops.difference(shown, again).getbbox()
    if ImageChops.difference(shown, before).getbbox() is None:
        print("FAIL %s: the keys changed nothing on the screen" % what)
        failed = True
    elif box is not None:
        print("FAIL %s: the screen differs from the toolkit's frame within %s" % (what, box))
        failed = True
    else:
        print("ok   %s" % what)

def covered_while_typed():
    # Another window over the row's start while a key is typed; once it
    # goes, the exposed part is drawn again and one more key is typed.
    x, y, w, h = geometry()
    p = cover(x, y, w // 3, h)
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], capture_output=True)
    subprocess.run(["xdotool", "type", "--delay", "60", "x"])
    time.sleep(0.3)
    p.kill()
    p.wait()
    settled()
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], capture_output=True)
    subprocess.run(["xdotool", "type", "--delay", "60", "y"])

check("keys typed left of a button on the input row", "abc")
check("keys typed under the button", "defghij")
def backspaces():
    subprocess.run(["xdotool", "key", "--delay", "60", "BackSpace", "BackSpace", "BackSpace"])

check("keys typed while another window covers the row, and after it went", "kl", covered_while_typed)
check("Backspaces taking typed keys out", "", backspaces)
sys.exit(1 if failed else 0)
PY
[ $? = 0 ] || fail=1
kill $pid
exit $fail

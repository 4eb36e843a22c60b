#!/bin/sh
# Start-up from the executable's boot image.
#   boot_image_checks.sh QEL-HEADLESS OTHER-EXECUTABLE OBJCOPY
# - The image is taken, and a process started from it holds what a process
#   started from the boot data holds: the whole system object and every
#   word of the library, in an environment unlike the build's (another
#   directory, home, cache, time zone, arguments with blanks and quotes).
# - An image that is damaged (a byte of its data, of its header), comes
#   from another build (OTHER-EXECUTABLE's), or is cut short is refused,
#   each for its reason, and start-up runs from the boot data: the script's
#   answers are right.
# - The image carries the pages a start writes (copied in ahead, fewer
#   faults); a damaged list is ignored.
# - A start notes in the user's cache that it found the image sound; a
#   later start of the same file takes the note, but not once a byte of
#   the file has changed.
# - libm is opened at first use, not mapped at start.
# - A start from the image skips runtime-init but its process steps: what
#   the rest leaves (the random generator's seed) is the image's, what the
#   process steps read from the environment (the collector stress, the
#   reference evaluator) acts on it, and from the end of start-up only.
# - QEL_BOOT_IMAGE=0 starts from the boot data, QEL_BOOT_SOURCE=1 from the
#   sources (the process checks start qel under the collector stressed
#   during start-up, which takes no image either).
# - The image's pages stay shared: a collection copies next to none of
#   them (it keeps its marks elsewhere). The library's data the program
#   drops before the first collection is reclaimed without moving what the
#   image holds, and the program answers as it does from the boot data,
#   under the collector stress too; so does one that stores fresh values in
#   the library's data, which later collections do not trace.
qel=$1
other=$2
objcopy=$3
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Whether this is a collector-stress pass: every run below is stressed but
# those that turn the stress off.
stress_pass=""
[ -z "${QEL_GC_STRESS:-}" ] || [ "$QEL_GC_STRESS" = 0 ] || stress_pass=1
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }

# What start-up leaves: every word of the global context, its type and
# value, and the system object whole (molded with its functions' bodies);
# after a collection (which walks the C++ tables of marks), the collection
# counters (read before the molding, whose collections depend on how much
# of the heap counts as live: the image's data does not), the class id the
# next object takes and an event! made (the datatype start-up registers
# last).
cat > "$tmp/state.qel" <<'EOF'
Qel []
recycle
print ["collections:" system/state/GC/series-cycles system/state/GC/nodes-cycles]
foreach w words-of system/words [
	set/any 'v get/any w
	prin [mold w mold type? get/any 'v ""]
	either unset? get/any 'v [print ""][print mold/all/flat/part :v 200000]
]
print mold/all/flat/part system 20000000
print [class-of make object! [a: 1] mold make event! [type: key key: #"a"]]
EOF
printf 'Qel []\nprint [1 + 2 system/options/path system/options/args system/script/args]\n' > "$tmp/small.qel"
mkdir "$tmp/home" "$tmp/dir"

# state IMAGE [VAR=VALUE...]: the state of a process started in $tmp/dir,
# by the image (1) or from the boot data (0); start-up says which on
# standard error.
state() {
  s_image=$1
  shift
  (cd "$tmp/dir" && env QEL_BOOT_IMAGE=$s_image QEL_BOOT_REPORT=1 HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" \
     TZ=Asia/Kolkata LANG=C.UTF-8 "$@" "$qel" "$tmp/state.qel" "an argument" 'a "quoted" one' "" last)
}

why=$(QEL_BOOT_REPORT=1 "$qel" "$tmp/small.qel" 2>&1 >/dev/null)
if [ "$why" = "boot image: taken" ]; then ok "the image is taken"; else bad "the image is not taken: $why"; fi

# The start from the image against the start from the boot data. In a
# collector-stress pass, against the start from the image without the
# stress instead, the counts of collections apart (the stress changes
# them; the checks of cycles.qel below compare them on both roads): the
# pass without the stress compares that start with the boot data's, and
# the run from the boot data under the stress, the whole library in the
# heap each collection walks, took most of this file's time there.
if [ -z "$stress_pass" ]; then
  state 0 > "$tmp/reference" 2>"$tmp/why-reference"
  reference="the boot data"
  reference_report="boot image: not taken: the environment asks for the boot data"
else
  state 1 QEL_GC_STRESS=0 > "$tmp/reference" 2>"$tmp/why-reference"
  reference="the image without the collector stress"
  reference_report="boot image: taken"
fi
state 1 > "$tmp/from-image" 2>"$tmp/why"
if [ -n "$stress_pass" ]; then
  for f in "$tmp/reference" "$tmp/from-image"; do
    grep -v '^collections: ' "$f" > "$f.kept"
    mv "$f.kept" "$f"
  done
fi
if [ "$(cat "$tmp/why")" != "boot image: taken" ]; then
  bad "the image is not taken in the comparison: $(cat "$tmp/why")"
elif [ "$(cat "$tmp/why-reference")" != "$reference_report" ]; then
  bad "the start from $reference: $(cat "$tmp/why-reference")"
elif ! grep -q "^system object! " "$tmp/reference" || ! grep -q "cache: %$tmp/cache/qel/ " "$tmp/reference"; then
  bad "the state was not written: $(head -c 300 "$tmp/reference")"
elif cmp -s "$tmp/reference" "$tmp/from-image"; then
  ok "a start from the image holds what a start from $reference holds"
else
  bad "the image's start differs from $reference's:"
  diff "$tmp/reference" "$tmp/from-image" | head -c 3000
fi

# The pages of the image the first collection writes (each is copied from
# the executable's file at its first write): a collection that wrote the
# marks into the image copied some 450 of them. Counted as the written
# private pages of the mappings of the executable's file, where the image's
# pages lie (its page faults would count reads too: a start maps the
# image's pages only as they are read).
cat > "$tmp/faults.qel" <<'EOF'
Qel []
exe: second split-path to file! system/options/boot
copied: function [] [
	n: 0 mine: false
	foreach line split to string! read %/proc/self/smaps lf [
		if not empty? line [
			either find "0123456789abcdef" first line [
				mine: to logic! find/last line exe
			][
				if all [mine find/match line "Private_Dirty:"] [
					n: n + to integer! trim first split find/tail line ":" "kB"
				]
			]
		]
	]
	n / 4
]
before: copied
recycle
print copied - before
EOF
# Under the sanitizers the shadow memory's own pages swamp the count: not
# counted there (under the collector stress the run alone took a minute).
if [ "${QEL_BUILD:-}" = sanitized ]; then
  :
elif copied=$(QEL_BOOT_IMAGE=1 "$qel" "$tmp/faults.qel") && [ -n "$copied" ] && [ "$copied" -lt 100 ]; then
  ok "a collection copies few of the image's pages ($copied pages)"
else
  bad "a collection copies the image's pages: $copied pages"
fi

# The library's functions dropped (the image's buffers die in place), then
# the program allocates, grows a block the library made, and collects.
cat > "$tmp/drop.qel" <<'EOF'
Qel []
keep: [print recycle split]
n: 0
foreach w words-of system/words [
	if all [function? get/any w not find keep w] [set w none n: n + 1]
]
recycle
b: copy []
repeat i 20000 [append b mold i]
recycle
grown: system/options/module-paths
repeat i 1000 [append grown i]
recycle
recycle
sum: 0
foreach s b [sum: sum + length? s]
print [n > 100 length? b sum b/12345 length? grown grown/1000]
EOF
# dropped ROAD VAR=VALUE...: drop.qel run in that environment; a wrong
# answer is noted in $drop_bad.
drop_want="true 20000 88894 12345 1000 1000"
drop_bad=""
dropped() {
  d_road=$1
  shift
  d_got=$(env "$@" "$qel" "$tmp/drop.qel" 2>&1)
  [ "$d_got" = "$drop_want" ] || drop_bad="$drop_bad $d_road '$d_got';"
}
# The runs under the collector stress (the costliest of this file, a
# collection at each of its allocations) are those from the image: in a
# collector-stress pass the run from the image is that run already, and a
# plain pass of ./test --all leaves it to the collector-stress pass of its
# build, which runs this file later (QEL_STRESS_PASS_LATER=1). A
# collector-stress pass leaves the run from the boot data to the pass
# without the stress: under the stress, with the whole library in the heap
# each collection walks, it took three times the run from the image, and
# what it checks of the collector, data of the heap dropped and reclaimed,
# every other run of the pass checks.
if [ -n "$stress_pass" ]; then
  dropped "from the image, under the stress" QEL_BOOT_IMAGE=1
else
  dropped "from the boot data" QEL_BOOT_IMAGE=0
  dropped "from the image" QEL_BOOT_IMAGE=1
  [ "${QEL_STRESS_PASS_LATER:-}" = 1 ] || dropped "under the stress" QEL_GC_STRESS=1 QEL_BOOT_IMAGE=1
fi
if [ -z "$drop_bad" ]; then
  ok "the image's data dropped is reclaimed in place"
else
  bad "dropping the library's data:$drop_bad"
fi

# answers WHAT SCRIPT WANT: the script answers WANT started from the boot
# data, from the image, and from the image under the collector stress.
# (The run under the stress as for drop.qel above: in a collector-stress
# pass, the run from the image; in a plain pass that leaves it to the later
# collector-stress pass, not made.)
answers() {
  from_data=$(QEL_GC_STRESS=0 QEL_BOOT_IMAGE=0 "$qel" "$2" 2>&1)
  from_image=$(QEL_BOOT_IMAGE=1 "$qel" "$2" 2>&1)
  if [ -n "$stress_pass" ] || [ "${QEL_STRESS_PASS_LATER:-}" = 1 ]; then
    under_stress=$from_image
  else
    under_stress=$(QEL_GC_STRESS=1 QEL_BOOT_IMAGE=1 "$qel" "$2" 2>&1)
  fi
  if [ "$from_data" != "$3" ] || [ "$from_image" != "$3" ] || [ "$under_stress" != "$3" ]; then
    bad "$1: boot data '$from_data', image '$from_image', under the stress '$under_stress'"
  else
    ok "$1"
  fi
}

# Fresh values stored where only the library's data names them, before the
# first collection and after it: an object's field, a slot of a block, a
# word of the library's context, a map and a hash (a block as a key of the
# hash, found by its identity after nodes moved), blocks of the library
# grown past their buffers (the library's nodes then name new buffers), a
# word the global context gains; then garbage and collections. A collector
# that took the image's data as unchanged would lose them.
cat > "$tmp/stored.qel" <<'EOF'
Qel []
fresh: func [tag] [append copy "fresh-" tag]
grown: [system/locale/months system/locale/days system/catalog/accessors system/state/source-files
	system/options/module-paths system/schemes system/modules]
system/locale/language*: fresh "field"
poke system/locale/days 2 fresh "poked"
recycle
pi: fresh "word"
put system/codecs 'fresh-key fresh "map"
repeat i 30 [put system/codecs to word! append copy "k" i fresh form i]
append system/view/evt-names reduce ['fresh-evt fresh "hash"]
bkey: copy [fresh]
append system/view/evt-names reduce [bkey 0]
foreach p grown [b: do p repeat i 40 [append b fresh form i]]
b: none
do load "late-word: fresh {late}"
loop 3 [
	junk: copy []
	repeat i 300 [append junk mold i]
	recycle
]
kept: 0
foreach p grown [b: do p if all [block? b "fresh-40" = last b] [kept: kept + 1]]
print [
	system/locale/language* system/locale/days/2 pi select system/codecs 'fresh-key
	select system/codecs 'k17 select system/view/evt-names 'fresh-evt late-word kept
	same? bkey first find/only system/view/evt-names bkey
]
EOF
answers "values stored in the image's data outlive collections" "$tmp/stored.qel" \
  "fresh-field fresh-poked fresh-word fresh-map fresh-17 fresh-hash fresh-late 7 true"

# A page of the image a collection found naming fresh values is read again
# at every later collection while its bytes stay as they were; one whose
# block's tail moved back over a fresh value names nothing fresh until the
# tail moves on again (here over the very same value).
cat > "$tmp/again.qel" <<'EOF'
Qel []
fresh: func [tag] [append copy "fresh-" tag]
days: system/locale/days
months: system/locale/months
poke months 3 fresh "kept"
x: fresh "taken"
take/last days
append days x
recycle
take/last days
recycle
append days x
x: none
loop 4 [
	junk: copy []
	repeat i 300 [append junk mold i]
	recycle
]
print [months/3 last days length? days]
EOF
answers "fresh values in the image's data outlive later collections" "$tmp/again.qel" "fresh-kept fresh-taken 7"

# A map of the image's data emptied and filled past eight keys by a script:
# the table it then makes is named only by its block, whose buffer lies in
# the image and has room for the pairs (it is not replaced). Collections
# after the first must still find the table through the block.
cat > "$tmp/image-map.qel" <<'EOF'
Qel []
recycle
m: json-encoder/key-texts
clear m
repeat i 20 [put m i append copy "fresh-" i]
loop 3 [
	junk: copy []
	repeat i 300 [append junk mold i]
	recycle
]
remove/key m 3
print [length? m select m 9 select m 20 select m 3]
EOF
answers "a map of the image grown past eight keys keeps its table" "$tmp/image-map.qel" "19 fresh-9 fresh-20 none"

# The library's last file, which runs at every start, leaves every global
# word as it found it: run once more by a script, with each word that has no
# value given one of its own, it sets or unsets none of them.
cat > "$tmp/start-words.qel" <<'EOF'
Qel []
check: context [
	w: i: none
	words: words-of system/words
	foreach w words [unless value? w [set w make object! []]]
	values: make block! length? words
	foreach w words [append/only values get w]
	do to-file first system/options/args
	changed: make block! 8
	repeat i length? words [
		w: pick words i
		unless all [value? w  same? get w pick values i] [append changed w]
	]
	foreach w at words-of system/words 1 + length? words [if value? w [append changed w]]
	print ["changed:" mold changed]
]
EOF
got=$("$qel" "$tmp/start-words.qel" "$(cd "$(dirname "$0")/.." && pwd)/library/start.qel" 2>&1)
if [ "$got" = "changed: []" ]; then
  ok "the last start-up file leaves every global word as it found it"
else
  bad "the last start-up file sets or unsets global words: $got"
fi

# The answers of the small script from the boot data, which every refused
# image must give too.
want=$(QEL_BOOT_IMAGE=0 "$qel" "$tmp/small.qel" x 2>&1)

# starts NAME REPORT EXECUTABLE [VAR=VALUE...]: the executable (in that
# environment) says REPORT of its start and answers as the boot data does.
starts() {
  name=$1; report=$2; exe=$3; shift 3
  got=$(env "$@" QEL_BOOT_REPORT=1 "$exe" "$tmp/small.qel" x 2>"$tmp/err")
  if [ "$(cat "$tmp/err")" != "boot image: $report" ]; then
    bad "$name: $(cat "$tmp/err")"
  elif [ "$got" != "$want" ]; then
    bad "$name: answers '$got', not '$want'"
  else
    ok "$name: $report, and the answers are right"
  fi
}
refused() {
  r_name=$1; r_reason=$2; r_exe=$3; shift 3
  starts "$r_name" "refused: $r_reason" "$r_exe" "$@"
}

# with IMAGE-FILE COPY: a copy of qel carrying the image file (of qel
# without its debugging sections, which are large: the build identity and
# the image stay).
"$objcopy" --strip-debug "$qel" "$tmp/base" || bad "objcopy cannot copy qel"
with() {
  "$objcopy" --update-section .qel.image="$1" "$tmp/base" "$2" || { bad "objcopy failed"; return 1; }
}

"$objcopy" --dump-section .qel.image="$tmp/image" "$tmp/base" "$tmp/unused" || bad "objcopy cannot read the image"
size=$(wc -c < "$tmp/image")

# flip FILE OFFSET: changes the byte at the offset.
flip() {
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}

cp "$tmp/image" "$tmp/data-byte"
flip "$tmp/data-byte" $((size * 2 / 3))
with "$tmp/data-byte" "$tmp/qel-data-byte" && refused "an image with a damaged byte" "its bytes are damaged" "$tmp/qel-data-byte"

cp "$tmp/image" "$tmp/header-byte"
flip "$tmp/header-byte" 20
with "$tmp/header-byte" "$tmp/qel-header-byte" && refused "an image with a damaged header" "its header is damaged" "$tmp/qel-header-byte"

"$objcopy" --dump-section .qel.image="$tmp/foreign" "$other" "$tmp/unused" || bad "objcopy cannot read the other image"
with "$tmp/foreign" "$tmp/qel-foreign" && refused "the image of another build" "it comes from another build" "$tmp/qel-foreign"

head -c $((size / 2)) "$tmp/image" > "$tmp/short"
with "$tmp/short" "$tmp/qel-short" && refused "an image cut short" "it is truncated" "$tmp/qel-short"

head -c 100 "$tmp/image" > "$tmp/stub"
with "$tmp/stub" "$tmp/qel-stub" && refused "an image shorter than its header" "it is shorter than its header" "$tmp/qel-stub"

# The build's hooks do nothing in a built executable: with them left in the
# environment a script runs as ever, and the file they name is neither
# replaced nor written.
printf 'kept\n' > "$tmp/hooked"
got=$(QEL_MAKE_IMAGE="$tmp/hooked" QEL_NOTE_WRITTEN="$tmp/hooked" "$qel" "$tmp/small.qel" x 2>&1)
status=$?
if [ "$status" != 0 ] || [ "$got" != "$want" ]; then
  bad "with the build's hooks in the environment the script does not run: status $status, $got"
elif [ "$(cat "$tmp/hooked")" != kept ] || [ -e "$tmp/hooked.tmp" ]; then
  bad "with the build's hooks in the environment a file is written"
else
  ok "the build's hooks left in the environment write nothing and stop nothing"
fi

# A note in the user's cache spares later starts of the same file reading
# the image whole; a byte of the file changed in place, even with its
# modification time set back, is found again.
cp "$tmp/base" "$tmp/qel-noted"
mkdir "$tmp/notes"
starts "a first start of a copy" "taken" "$tmp/qel-noted" XDG_CACHE_HOME="$tmp/notes"
if ls "$tmp/notes/qel/" | grep -q '^boot-image-'; then ok "the check of the image is noted"; else bad "no note of the check"; fi
starts "a start with the note" "taken" "$tmp/qel-noted" XDG_CACHE_HOME="$tmp/notes"
# A FIFO at the note's place is no note: the start neither waits for a
# writer nor takes it, and checks the image whole (then notes it there).
for note in "$tmp"/notes/qel/boot-image-*; do
  mv "$note" "$tmp/saved-note"
  mkfifo "$note"
  printf '#!/bin/sh\nexec timeout 20 "%s" "$@"\n' "$tmp/qel-noted" > "$tmp/qel-noted-timed"
  chmod +x "$tmp/qel-noted-timed"
  starts "a start with a FIFO at the note's place" "taken" "$tmp/qel-noted-timed" XDG_CACHE_HOME="$tmp/notes"
  rm "$note"
  mv "$tmp/saved-note" "$note"
done
at=$(grep -obUa QELIMAGE "$tmp/qel-noted" | while IFS=: read -r o _; do [ $((o % 4096)) -eq 0 ] && echo "$o"; done | tail -n 1)
if [ -z "$at" ]; then
  bad "the image is not found in the copy"
else
  touch -r "$tmp/qel-noted" "$tmp/stamp"
  flip "$tmp/qel-noted" $((at + size * 2 / 3))
  touch -r "$tmp/stamp" "$tmp/qel-noted"
  refused "a noted image damaged in place" "its bytes are damaged" "$tmp/qel-noted" XDG_CACHE_HOME="$tmp/notes"
fi

# The image carries the pages a start writes, which the start copies in
# ahead of their first write: a start faults fewer pages with the list than
# with the same image without it. A list damaged is only ignored: the image
# is taken and answers right.
ahead=$(grep -obUa QELWROTE "$tmp/image" | tail -n 1 | cut -d: -f1)
if [ -z "$ahead" ]; then
  bad "the image carries no pages written ahead"
else
  head -c "$ahead" "$tmp/image" > "$tmp/no-ahead"
  cp "$tmp/image" "$tmp/bad-ahead"
  flip "$tmp/bad-ahead" $((ahead + 24))
  if with "$tmp/no-ahead" "$tmp/qel-no-ahead" && with "$tmp/bad-ahead" "$tmp/qel-bad-ahead"; then
    starts "an image without its pages written ahead" "taken" "$tmp/qel-no-ahead"
    starts "an image with its pages written ahead damaged" "taken" "$tmp/qel-bad-ahead"
    # The list is what a start writes: a start of the image without it,
    # asked to note its writes, lists the same pages (all but a few: the
    # script's path is another).
    cp "$tmp/no-ahead" "$tmp/noted-ahead"
    printf 'Qel []\n' > "$tmp/empty.qel"
    env -i QEL_NOTE_WRITTEN="$tmp/noted-ahead" "$tmp/qel-no-ahead" "$tmp/empty.qel"
    pages() { od -An -v -tu4 -w4 -j $((ahead + 24)) "$1" | sort; }
    pages "$tmp/image" > "$tmp/pages-built"
    pages "$tmp/noted-ahead" > "$tmp/pages-noted"
    built=$(wc -l < "$tmp/pages-built")
    common=$(comm -12 "$tmp/pages-built" "$tmp/pages-noted" | wc -l)
    if [ "$built" -ge 20 ] && [ $((common * 10)) -ge $((built * 9)) ]; then
      ok "the pages written ahead are those a start writes ($common of $built)"
    else
      bad "the pages written ahead are not those a start writes: $common of $built"
    fi
    # Fewer page faults with the list (the kernel's count of faults taken;
    # the process's own count includes the pages copied ahead), where perf
    # can count them; the second start of each takes the note of the first.
    faults_of() {
      XDG_CACHE_HOME="$tmp/ahead-notes" "$1" "$tmp/empty.qel"
      XDG_CACHE_HOME="$tmp/ahead-notes" perf stat -x, -e page-faults "$1" "$tmp/empty.qel" 2>&1 >/dev/null |
        grep page-faults | cut -d, -f1
    }
    if [ "${QEL_BUILD:-}" != sanitized ] && perf stat -x, -e page-faults true >/dev/null 2>&1; then
      with_list=$(faults_of "$tmp/base")
      without=$(faults_of "$tmp/qel-no-ahead")
      if [ -n "$with_list" ] && [ -n "$without" ] && [ "$with_list" -le $((without - 20)) ]; then
        ok "the pages written ahead spare faults ($with_list against $without)"
      else
        bad "the pages written ahead spare no faults: '$with_list' against '$without'"
      fi
    fi
  fi
fi

# libm is opened at the first call of one of its functions, not at start:
# a start from the image maps no libm until a script computes with it, and
# the answers are libm's, from the image and from the boot data (whose run
# of the library opens it). Under the sanitizers the C++ runtime, linked
# as a shared library, loads libm itself.
cat > "$tmp/math.qel" <<'EOF'
Qel []
libm?: does [to logic! find to string! read %/proc/self/maps "/libm.so"]
print libm?
print [sine 30 arctangent 1 power 2 0.5 log-10 1000 exp 0]
print libm?
EOF
if [ "${QEL_BUILD:-}" != sanitized ]; then
  for image in 1 0; do
    expected="$([ $image = 1 ] && echo false || echo true)
0.5 45.0 1.414213562373095 3.0 1.0
true"
    got=$(QEL_BOOT_IMAGE=$image "$qel" "$tmp/math.qel" 2>&1)
    if [ "$got" = "$expected" ]; then
      ok "libm is opened at first use (QEL_BOOT_IMAGE=$image)"
    else
      bad "libm at first use (QEL_BOOT_IMAGE=$image; a function of libm the core calls belongs in platform/math_library.cpp): expected
$expected
got
$got"
    fi
  done
fi

starts "QEL_BOOT_SOURCE=1" "not taken: the environment asks for start-up from the library" "$qel" \
  QEL_BOOT_SOURCE=1

# A start from the image skips runtime-init but its process steps. Asked to
# run it all the same, a start finds that it leaves the region and every
# global the image keeps as the build's run left them, also where the
# environment sets runtime-init's switches; and those switches, read by the
# process steps, still act on a start from the image (the collector stress
# collects at every allocation), and only once start-up is over: a
# stressed start from the boot data, which runs the rest of runtime-init
# and the library after the process steps, has collected as often as one
# from the image when the script starts.
starts "runtime-init run before the image" "taken" "$qel" QEL_BOOT_CHECK_INIT=1
starts "runtime-init run before the image, with its switches set" "taken" "$qel" QEL_BOOT_CHECK_INIT=1 \
  QEL_EVAL_REFERENCE=1 QEL_GC_STRESS=1 LANG=C TERM=dumb
printf 'Qel []\nc: system/state/GC/series-cycles\nb: copy [] repeat i 200 [append b mold i]\nprint [c system/state/GC/series-cycles - c > 100]\n' > "$tmp/cycles.qel"
stressed=$(QEL_GC_STRESS=1 QEL_BOOT_REPORT=1 "$qel" "$tmp/cycles.qel" 2>&1)
plain=$(QEL_GC_STRESS=0 QEL_BOOT_REPORT=1 "$qel" "$tmp/cycles.qel" 2>&1)
stressed_data=$(QEL_GC_STRESS=1 QEL_BOOT_IMAGE=0 "$qel" "$tmp/cycles.qel" 2>&1)
start_cycles=$(echo "$stressed" | sed -n 's/^\([0-9]*\) true$/\1/p')
if [ -n "$start_cycles" ] && [ "$stressed" = "boot image: taken
$start_cycles true" ] && [ "$plain" = "boot image: taken
0 false" ]; then
  ok "the collector stress acts on a start from the image"
else
  bad "the collector stress on a start from the image: stressed '$stressed', plain '$plain'"
fi
if [ -n "$start_cycles" ] && [ "$stressed_data" = "$start_cycles true" ]; then
  ok "a stressed start collects alike on both roads before the script ($start_cycles times)"
else
  bad "a stressed start from the boot data: '$stressed_data', from the image '$stressed'"
fi

# The random generator, seeded by runtime-init, draws alike unseeded on
# both roads.
printf 'Qel []\nprint [random 1000000 random 1000000 random 1.0]\n' > "$tmp/random.qel"
random_data=$(QEL_BOOT_IMAGE=0 "$qel" "$tmp/random.qel" 2>&1)
random_image=$(QEL_BOOT_IMAGE=1 "$qel" "$tmp/random.qel" 2>&1)
if [ -n "$random_data" ] && [ "$random_image" = "$random_data" ]; then
  ok "an unseeded random draws alike on both roads"
else
  bad "an unseeded random: from the boot data '$random_data', from the image '$random_image'"
fi

# QEL_EVAL_REFERENCE=1, read by the process steps, sends a start from the
# image through the reference (the differential passes start from the
# image): the C++ routine split calls first then stands aside (answers
# none, leaving the library's rule to answer), which the script sees by
# calling it directly.
cat > "$tmp/reference.qel" <<'EOF'
Qel []
routine-in: func [b /local r] [
	foreach v b [
		if routine? :v [return :v]
		if all [any-block? :v r: routine-in v] [return :r]
	]
	none
]
print mold do reduce [routine-in body-of :split "a,b" ","]
EOF
compiled=$(QEL_BOOT_REPORT=1 "$qel" "$tmp/reference.qel" 2>&1)
reference=$(QEL_EVAL_REFERENCE=1 QEL_BOOT_REPORT=1 "$qel" "$tmp/reference.qel" 2>&1)
if [ "$compiled" = 'boot image: taken
["a" "b"]' ] && [ "$reference" = "boot image: taken
none" ]; then
  ok "QEL_EVAL_REFERENCE=1 runs the reference on a start from the image"
else
  bad "QEL_EVAL_REFERENCE=1 on a start from the image: '$reference' (without it '$compiled')"
fi
exit $fail

#!/bin/sh
# Under an address-space limit (ulimit -v):
# - C++ memory sized by script data, refused by the OS, raises the internal
#   no-memory error that try catches, instead of ending the process: a
#   stream read without end, the captured output of a process, a file
#   written from a huge value.
# - A limit too low for the memory region (4 GiB of address space) and the
#   interpreter's stack (1 GiB) at their full sizes makes them smaller: the
#   start takes the boot image, deep recursion ends in stack-overflow and
#   filling the memory in no-memory, both errors try catches. A limit too
#   low even for their least sizes is said, naming the limit and what
#   start-up needs.
# (Under the sanitizers, whose shadow memory takes more address space than
# any limit allows, nothing is checked.)
qel=$1
build=${2:-plain}
[ "$build" = sanitized ] && { echo "skipped under the sanitizers"; exit 0; }
# Whole processes that fill their memory: the collector stress would make
# each take hours (label unstressed: no stress pass runs this file).
unset QEL_GC_STRESS
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/s.qel" <<'QEL'
Qel []
r: try [read/binary %/dev/zero]
print ["read" r/id]
b: copy #{}
r: try [call/wait/output "head -c 800000000 /dev/zero" b]
print ["call" r/id]
s: make string! 100000000
append/dup s "x" 100000000
r: try [write/lines %/dev/null reduce [s s s s s]]
print ["write" r/id]
print "done"
QEL
# The limit leaves some 300 MB above the region and the stack at their full
# sizes.
out=$(ulimit -v 5600000; "$qel" "$tmp/s.qel" 2>&1); status=$?
want="read no-memory
call no-memory
write no-memory
done"
if [ "$status" != 0 ] || [ "$out" != "$want" ]; then
  echo "FAIL: status $status, output:"; echo "$out"; fail=1
else
  echo "ok   C++ memory refused under the limit raises no-memory"
fi

cat > "$tmp/deep.qel" <<'QEL'
Qel []
f: func [n] [f n + 1]
e: try [f 1] print e/id
b: copy [] e: try [forever [append/only b make block! 10000]] print e/id
b: none recycle
print "end"
QEL
want="boot image: taken
stack-overflow
no-memory
end"
for limit in 5000000 1000000 200000; do
  out=$(ulimit -v $limit; QEL_BOOT_REPORT=1 "$qel" "$tmp/deep.qel" 2>&1); status=$?
  if [ "$status" != 0 ] || [ "$out" != "$want" ]; then
    echo "FAIL ulimit -v $limit: status $status, output:"; echo "$out"; fail=1
  else
    echo "ok   ulimit -v $limit: a smaller region and stack, the image taken, both errors caught"
  fi
done
out=$(ulimit -v 80000; "$qel" "$tmp/deep.qel" 2>&1); status=$?
if [ "$status" != 94 ] || ! printf '%s' "$out" | grep -q "address-space limit (ulimit -v) of 80000 kB.*need at least"; then
  echo "FAIL ulimit -v 80000: status $status, output:"; echo "$out"; fail=1
else
  echo "ok   ulimit -v 80000: too low to start, said"
fi
exit $fail

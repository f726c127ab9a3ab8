#!/usr/bin/env bash
# End-to-end: heap snapshot, stack trace and thread dump through the probe
# library in a real JVM (java -agentpath:liborvprobe.so), with the fixture app
# orvtest.heap.HeapFixture. The JVM's standard output goes to the file named by
# -Dorvela.probe.stdout; the fixture reports on standard error.
# Usage: run_heapdiag_e2e.sh [mode...]   (default: every mode)
set -u
lib="${ORV_BINARY_DIR:?}/liborvprobe.so"
src="${ORV_SOURCE_DIR:?}"
java="${JAVA_HOME:?}/bin/java"
cp="${ORV_JAVA_CP:?}"
if [ ! -x "$java" ]; then echo "SKIP: no java at $java"; exit 77; fi
if ! nm -D "$lib" 2>/dev/null | grep -q ' T JVM_OnLoad$'; then
  echo "SKIP: the probe library has no JVM_OnLoad yet"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/etc" "$work/home/logs"
cp "$src/etc/LogMessages" "$work/home/etc/"
[ -f "$src/etc/datacollector.properties" ] && cp "$src/etc/datacollector.properties" "$work/home/etc/"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() {  # <file> <extended regex> <what>
  if grep -Eq -- "$2" "$1"; then echo "ok: $3"; else fail "$3 (no line matching '$2')"; sed 's/^/  | /' "$1" | tail -20; fi
}

run() {  # <name> <mode> <extra JVM options...>
  local name=$1 mode=$2
  shift 2
  local out="$work/$name.stdout"
  : >"$out"
  timeout 120 "$java" -Xcheck:jni "$@" "-agentpath:$lib" "-Dorvela.probe.stdout=$out" -Dam.home="$work/home" \
    -cp "$cp" orvtest.heap.HeapFixture "$work/home" "$mode" >"$out" 2>"$work/$name.err"
  local rc=$?
  [ $rc -eq 0 ] || { fail "$name: java exited with $rc"; tail -30 "$work/$name.err" | sed 's/^/  | /'; }
  grep -h "WARNING" "$out" "$work/$name.err" | grep -v '^\[AM\]:' >"$work/$name.warnings"
  [ -s "$work/$name.warnings" ] && { fail "$name: -Xcheck:jni or the VM warned"; head -5 "$work/$name.warnings"; }
  grep '^RESULT' "$work/$name.err" | sed 's/^/  /'
}

modes=${*:-snapshot million trace dump xrs}
for m in $modes; do
  case $m in
    snapshot)
      run snapshot snapshot -Xmx256m
      expect "$work/snapshot.err" '^RESULT snapshot rc=0 marker=12345 other=777 ' "snapshot counts instances per class exactly"
      expect "$work/snapshot.err" ' env=0$' "the environment test affords a snapshot"
      ;;
    million)
      run million million -Xmx1g
      expect "$work/million.err" '^RESULT snapshot rc=0 marker=1000000 other=10 ' "a million-object heap is summarised"
      ;;
    trace)
      run trace trace -Xmx256m
      expect "$work/trace.err" '^RESULT started=true$' "the probe started"
      expect "$work/trace.err" '^RESULT trace frames=[1-9][0-9]* parkHere=true$' "stack trace names the parked method"
      expect "$work/trace.err" '^RESULT unknown_trace=null$' "an unknown handle gives no trace"
      ;;
    dump)
      run dump dump -Xmx256m
      expect "$work/dump.err" "^RESULT dump rc=0 file=$work/dump.stdout offset=[0-9]+ section=true$" \
        "thread dump written at the reported offset with the target's section"
      ;;
    xrs)
      run xrs xrs -Xmx256m -Xrs
      expect "$work/xrs.err" '^RESULT xrs rc=-1 .* section=false$' "no SIGQUIT under -Xrs: the command is refused"
      expect "$work/xrs.err" '^RESULT alive=true$' "the JVM lives on"
      ;;
  esac
done
echo "failures: $failures"
[ $failures -eq 0 ]

#!/usr/bin/env bash
# End-to-end test of the JVMTI-backed profiler interface: runs the fixture
# application under a real JVM with the test consumer library as agent and checks
# what the consumer saw (its output file) and what the fixture printed.
# Usage: run_platform_e2e.sh <jdk home> <consumer library> [platform-only library]
set -u
jdk=$1
lib=$2
bare=${3:-}
java="$jdk/bin/java"
if [ ! -x "$java" ]; then
  echo "SKIP: no JDK at $jdk"
  exit 77
fi
cp=${ORV_JAVA_CP:?ORV_JAVA_CP must name the test class path}
src=${ORV_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
fixture_src="$src/tests/java/orvtest/platform/PlatformFixture.java"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# expect <file> <extended regex> <what>
expect() {
  if grep -Eq -- "$2" "$1"; then echo "ok: $3"; else fail "$3 (no line matching '$2' in $(basename "$1"))"; fi
}

run_java() {  # <name> <agent options> <tolerated VM warning or ""> <args...>
  local name=$1 opts=$2 tolerated=$3
  shift 3
  timeout 120 "$java" -Xcheck:jni -Xmx256m "-agentpath:$lib=out=$work/$name.events$opts" -cp "$cp" \
    orvtest.platform.PlatformFixture "$@" >"$work/$name.out" 2>"$work/$name.err"
  local rc=$?
  if [ $rc -ne 0 ]; then
    fail "$name: java exited with $rc"
    sed 's/^/  | /' "$work/$name.err" | head -40
  fi
  # -Xcheck:jni reports its findings as warnings on either stream.
  # The layer's own lines start with "[AM]:".
  grep -h "WARNING" "$work/$name.out" "$work/$name.err" | grep -v '^\[AM\]:' |
    { if [ -n "$tolerated" ]; then grep -v -- "$tolerated"; else cat; fi; } >"$work/$name.warnings"
  if [ -s "$work/$name.warnings" ]; then
    fail "$name: -Xcheck:jni or the VM warned"
    head -10 "$work/$name.warnings" | sed 's/^/  | /'
  fi
}

echo "== main run ($jdk)"
run_java main "" "" all
ev="$work/main.events"
out="$work/main.out"

# The proxy's table reached JVM_OnLoad (JNI itself is not usable during load).
expect "$ev" '^ONLOAD jvmpi version=0x10000002 jni_getenv=-2$' "JVM_OnLoad got the profiler interface"
for t in 35 46 33 34 60 61 47; do expect "$ev" "^ENABLE $t rc=0$" "event $t enabled"; done
expect "$ev" '^ENABLE class_load rc=1$' "CLASS_LOAD cannot be enabled (requested only)"

# Class-load hook: the constant of HookTarget was replaced.
expect "$out" '^RESULT greeting=REPLACED-GREETING$' "hook replaced the class"
expect "$ev" '^HOOK replaced len=[0-9]+$' "hook saw the class"

expect "$ev" '^INIT_DONE env_ok=1$' "JVM init done"
expect "$ev" '^THREAD_START name=orvtest-worker group=main parent=system env_same=1$' "thread start with names"
expect "$ev" '^THREAD_END name=orvtest-worker group=main parent=system env_same=1$' "thread end with cached names"
expect "$out" '^RESULT worker_env=true$' "thread start carried the thread's own JNIEnv"
expect "$out" '^RESULT env_reuse=ok ' "an ended thread's JNIEnv leads to no stale thread"
grep -h '^RESULT env_reuse' "$out"

# GC pair after System.gc(), with plausible figures.
expect "$ev" '^GC_START env_ok=1$' "GC start"
if awk '/^GC_FINISH/ { split($2, u, "="); split($3, t, "="); if (u[2] > 0 && t[2] >= u[2]) ok = 1 } END { exit ok ? 0 : 1 }' "$ev"; then
  echo "ok: GC finish figures plausible"
else
  fail "GC finish figures (need 0 < used <= total)"
fi
if awk '/^GC_START/ { s = 1; next } /^GC_FINISH/ { if (!s) bad = 1; s = 0 } END { exit bad ? 1 : 0 }' "$ev"; then
  echo "ok: GC events come in start/finish pairs"
else
  fail "GC events not paired"
fi

# Requested class load with methods, line ranges and statics.
caller_line=$(grep -n 'RESULT caller=' "$fixture_src" | cut -d: -f1)
sleep_line=$(grep -n 'SLEEP-LINE' "$fixture_src" | cut -d: -f1)
expect "$out" "^RESULT caller=orvtest/platform/PlatformFixture.main:${caller_line}$" "own stack: caller and line"
expect "$ev" 'native_frame=orvtest/platform/PlatformFixture.describeCaller:-1' "native frame has no line"
expect "$ev" '^CLASS_LOAD type=0x1000002a name=orvtest/platform/PlatformFixture source=PlatformFixture.java methods=[0-9]+ statics=[0-9]+ interfaces=0 id=0x4[0-9a-f]{7} env_ok=1$' "requested class load"
expect "$ev" "^METHOD orvtest/platform/PlatformFixture.sleepDeep\(\)V lines=${sleep_line}-$((sleep_line + 1)) id=0x[89a-f][0-9a-f]{7}$" "method with line range and 32-bit handle"
expect "$ev" '^STATIC orvtest/platform/PlatformFixture.LOCK Ljava/lang/Object;$' "static field"

# Stack of a sleeping thread: the right methods and lines.
expect "$out" "^RESULT stack=.*orvtest/platform/PlatformFixture.sleepDeep:${sleep_line};orvtest/platform/PlatformFixture.lambda\\\$main\\\$[0-9]+:[0-9]+;" "sleeping thread's stack"
expect "$out" '^RESULT stack=java/lang/Thread.sleep' "stack starts in Thread.sleep"

# Thread status: condition wait, monitor wait, runnable + interrupted bit.
expect "$out" '^RESULT status_sleeper=3$' "sleeping thread: condition wait"
expect "$out" '^RESULT status_sleeper_suspended=32771$' "suspended sleeping thread: condition wait | 0x8000"
expect "$ev" '^ONLOAD forwarded_jvmti=1$' "the proxy forwards other GetEnv versions to the VM"
expect "$out" '^RESULT status_blocked=2$' "blocked thread: monitor wait"
expect "$out" '^RESULT status_spinner=16385$' "running interrupted thread: runnable | 0x4000"

# Ids that are not the layer's are refused cleanly.
expect "$out" '^RESULT bad=small=-1 wide=-1 unissued=-1 methodclass=\(nil\) level0=1 threadstart=1 frames=0 status=0$' "foreign ids refused"
expect "$out" '^RESULT monitor=ok$' "raw monitors"
expect "$out" '^RESULT waits=until_notified=1 timed_full=1 lock_zero_waits=0 lock_full=1 interrupt_kept=true$' "waits of an interrupted caller: 0 until notified, timed ones last their time, the interrupt is kept"

# Level-2 heap dump: exact instance count of the fixture class.
expect "$out" '^RESULT heapcount=12345 expected=12345$' "heap dump instance count"
expect "$out" '^RESULT heapcount2=12345$' "second heap dump"
expect "$ev" '^HEAPDUMP ok=1 level=2 bytes=[0-9]+ roots=[1-9][0-9]* classes=[1-9][0-9]* instances=[1-9][0-9]* objarrays=[1-9][0-9]* primarrays=[1-9][0-9]* unnamed=0 error=none$' "dump well formed"
expect "$ev" '^HEAPDUMP_RC 0$' "dump request succeeded"
expect "$ev" '^NESTED_DUMP rc=-1$' "a dump asked for inside a dump is refused"
expect "$out" '^RESULT done$' "fixture finished"
expect "$ev" '^SHUTDOWN ' "JVM shut down event"
grep -h '^RESULT heapdump_ms' "$out"

echo "== method events asked for at load"
run_java entry ",entry" "" quick
expect "$work/entry.events" '^SHUTDOWN hooks=[0-9]+ replaced=1 method_entries=[1-9][0-9]* method_exits=0$' "method entry events alone"
# With JVMTI MethodExit enabled, HotSpot itself makes a JNI local reference for
# every reference-typed return value in the caller's frame (visible as
# -Xcheck:jni capacity warnings inside JDK natives); that one warning is the VM's.
run_java methods ",methods" "JNI local refs: [0-9]*, exceeds capacity" quick
expect "$work/methods.events" '^ENABLE method_entry rc=0$' "method entry enabled at load"
expect "$work/methods.events" '^SHUTDOWN hooks=[0-9]+ replaced=1 method_entries=[1-9][0-9]* method_exits=[1-9][0-9]*$' "method events delivered"
expect "$work/main.events" '^SHUTDOWN hooks=[0-9]+ replaced=1 method_entries=0 method_exits=0$' "no method events unless asked"

echo "== loading twice is refused"
timeout 60 "$java" "-agentpath:$lib=out=$work/twice1.events" "-agentpath:$lib=out=$work/twice2.events" -version \
  >"$work/twice.out" 2>&1 && fail "second load was accepted"
expect "$work/twice.out" 'already loaded' "second load refused with a message"

if [ -n "$bare" ]; then
  echo "== a library without JVM_OnLoad"
  timeout 60 "$java" "-agentpath:$bare" -version >"$work/bare.out" 2>&1 && fail "load without JVM_OnLoad succeeded"
  expect "$work/bare.out" 'has no JVM_OnLoad' "missing JVM_OnLoad reported"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed; consumer output:"
  sed 's/^/  | /' "$ev" | grep -v '^  | METHOD\|^  | STATIC' | head -80
  exit 1
fi
echo "all checks passed"

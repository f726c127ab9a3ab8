#!/usr/bin/env bash
# The class-load hook in a real JVM: java -agentpath:liborvprobe.so loads version-48
# fixture classes (compiled with javac --release 8, major version lowered to 48).
#  - callback route: once the configured boot class is loaded, an application
#    class goes through BcmBootstrap.instrumentClassFromJVMPI and the JVM defines
#    the replacement it answers;
#  - wrapper route: a loader-like class configured as a define method (through the
#    injector properties file named by ORVELA_INJECTOR_PROPS) is rewritten, passes
#    the JVM's verifier, and its define calls run through
#    BcmBootstrap.instrumentClassStatic. The loader also went through the callback
#    first, so what gets rewritten is the callback's result.
# Exit 77 (skip) when the library has no JVM_OnLoad yet or the JDK is missing.
set -u
: "${ORV_BINARY_DIR:?}" "${ORV_SOURCE_DIR:?}" "${JAVA_HOME:?}" "${ORV_JAVA_CP:?}"
LIB="$ORV_BINARY_DIR/liborvprobe.so"
JAVA="$JAVA_HOME/bin/java"
JAVAC="$JAVA_HOME/bin/javac"
[ -x "$JAVA" ] && [ -x "$JAVAC" ] || { echo "no JDK at $JAVA_HOME"; exit 77; }
[ -f "$LIB" ] || { echo "no $LIB"; exit 77; }
if ! nm -D --defined-only "$LIB" | grep -q ' JVM_OnLoad$'; then
  echo "SKIP: $LIB has no JVM_OnLoad: the probe cannot start under -agentpath yet"
  exit 77
fi

SRC="$ORV_SOURCE_DIR/tests/instrument/hook_e2e"
WORK=$(mktemp -d /tmp/orv_hook_e2e.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/fixture" "$WORK/instrumenter" "$WORK/home/etc" "$WORK/home/logs" "$WORK/home/lib"

"$JAVAC" -nowarn -d "$WORK/instrumenter" $(find "$SRC/instrumenter" -name '*.java') || exit 1
"$JAVAC" -nowarn --release 8 -cp "$WORK/instrumenter" -d "$WORK/fixture" $(find "$SRC/fixture" -name '*.java') || exit 1

# Version 48.0: the only versions the hook rewrites.
for c in Boot Greeter FakeLoader; do
  f="$WORK/fixture/orvtest/hook/$c.class"
  printf '\000\000\000\060' | dd of="$f" bs=1 seek=4 count=4 conv=notrunc status=none
  [ "$(od -An -tu1 -j4 -N4 "$f" | tr -s ' ')" = " 0 0 0 48" ] || { echo "version not lowered: $f"; exit 1; }
done

echo "RUVI.bootclassname=orvtest.hook.Boot" > "$WORK/home/etc/datacollector.properties"
cat > "$WORK/injector.properties" <<PROPS
com.vor.vurivu.vovi.jvmpi.classLoader=orvtest.hook.FakeLoader:orvtest.hook.FakeLoader:defineClass0:(Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:3:4
PROPS

OUT="$WORK/out.txt"
ORVELA_INJECTOR_PROPS="$WORK/injector.properties" timeout 120 "$JAVA" \
  -agentpath:"$LIB" -Xcheck:jni -Dam.home="$WORK/home" -Xshare:off \
  -XX:+UnlockDiagnosticVMOptions -XX:+BytecodeVerificationRemote \
  -cp "$WORK/instrumenter:$WORK/fixture:$ORV_JAVA_CP" orvtest.hook.HookMain > "$OUT" 2>&1
rc=$?
cat "$OUT"
[ $rc -eq 0 ] || { echo "FAIL: java exited with $rc"; exit 1; }

fail=0
expect() {
  if ! grep -qxF -- "$1" "$OUT"; then
    echo "FAIL: missing line: $1"
    fail=1
  fi
}
expect "before-boot hooked []"
expect "greeting REPLACED-GREETING"
expect "loader 2/5/true 0/3"
expect "static 2"
expect "hooked [orvtest.hook.Boot, orvtest.hook.Greeter, orvtest.hook.FakeLoader]"
if grep -q "VerifyError\|ClassFormatError" "$OUT"; then
  echo "FAIL: the JVM refused a class"
  fail=1
fi
[ $fail -eq 0 ] && echo "PASS"
exit $fail

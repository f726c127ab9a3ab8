#!/usr/bin/env bash
# The attach guide's example program (docs/examples/AttachExample.java), compiled
# against the probe's Java classes and run under `java -agentpath:` against
# publish-receiver on 127.0.0.1, set up the way docs/attach.md says: its 100
# requests and their SQL calls must arrive under the node and server names of the
# command line, and the guide must quote the example as it is.
#
#   run_attach_example.sh BUILD_DIR
set -u
build=$(cd "${1:?build dir}" && pwd)
src=${ORV_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
example="$src/docs/examples/AttachExample.java"
guide="$src/docs/attach.md"
if [ -z "${JAVA_HOME:-}" ]; then
  JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
fi
top=$(mktemp -d)
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

source "$src/tools/lib/receiver.sh"
cleanup() {
  stop_receiver
  rm -rf "$top"
}
trap cleanup EXIT

# The guide's ```java block is the example file, byte for byte.
if awk '/^```java$/ { on = 1; next } on && /^```$/ { exit } on { print }' "$guide" | cmp -s - "$example"; then
  ok "docs/attach.md quotes docs/examples/AttachExample.java as it is"
else
  fail "the java block of docs/attach.md differs from docs/examples/AttachExample.java:"
  awk '/^```java$/ { on = 1; next } on && /^```$/ { exit } on { print }' "$guide" | diff - "$example" | head -20
fi

# The installation directory as the guide describes it.
home="$top/orvprobe"
mkdir -p "$home"/{etc,logs,lib} "$top/classes"
cp "$src/etc/LogMessages" "$home/etc/"
cp "$build/liborvprobe.so" "$home/lib/"
cat > "$home/etc/datacollector.properties" <<PROPS
internal.probe.publishing.frequency=200
networkagent.publish.frequency=100
internal.probe.stop.pause=500
PROPS

if ! "$JAVA_HOME/bin/javac" -nowarn -cp "$build/java/classes" -d "$top/classes" "$example" 2> "$top/javac.err"; then
  fail "the example does not compile:"
  sed 's/^/  | /' "$top/javac.err"
  exit 1
fi

start_receiver "$build" "$top/port" --json --out "$top/stream.jsonl" --max-seconds 200 \
  --summary-file "$top/summary.txt" --summary-table 2> "$top/receiver.err"
if [ -z "$receiver_port" ]; then
  fail "publish-receiver did not start"
  cat "$top/receiver.err"
  exit 1
fi

timeout 150 "$JAVA_HOME/bin/java" -agentpath:"$home/lib/liborvprobe.so" -Dam.home="$home" \
  -Dam.nodename=web01 -Dam.appserver=batch1 -Dorvela.ps.host=127.0.0.1 -Dorvela.ps.port="$receiver_port" \
  -cp "$top/classes:$build/java/classes" AttachExample > "$top/java.out" 2>&1
rc=$?
[ $rc -eq 0 ] && ok "the example ran and ended (exit 0)" || fail "java exited with $rc"
sed 's/^/  java: /' "$top/java.out" | head -10
sleep 1
stop_receiver
receiver_pid=""

stream="$top/stream.jsonl"
starts=$(grep '"kind":"DC2PS_SERVLET_REQUEST_START_RECORD"' "$stream" | grep '"OrderJob"' | grep -c '/orders/run?n=')
ends=$(grep -c '"kind":"DC2PS_SERVLET_REQUEST_END_RECORD"' "$stream")
sqls=$(grep '"kind":"DC2PS_SQL_START_RECORD"' "$stream" | grep -c 'SELECT total FROM orders WHERE id = ?')
if [ "$starts" -eq 100 ] && [ "$ends" -eq 100 ] && [ "$sqls" -eq 100 ]; then
  ok "100 requests arrived: starts, ends and their SQL calls"
else
  fail "requests arrived: $starts starts, $ends ends, $sqls SQL starts (want 100 each)"
  sed 's/^/  | /' "$top/summary.txt" | head -30
fi
if grep -m1 '"kind":"DC2PS_INIT_J2EE_RECORD"' "$stream" | grep '"nodeName":"web01"' | grep -q '"appServerName":"batch1"'; then
  ok "the init record names node web01 and server batch1"
else
  fail "init record: $(grep -m1 '"kind":"DC2PS_INIT_J2EE_RECORD"' "$stream")"
fi
if ls "$home"/logs/web01.batch1.*.datacollector.log > /dev/null 2>&1 && [ -f "$home/etc/web01.batch1.mod" ]; then
  ok "log and MOD file named after node and server"
else
  fail "no web01.batch1 log or MOD file: logs: $(ls "$home/logs") etc: $(ls "$home/etc")"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"

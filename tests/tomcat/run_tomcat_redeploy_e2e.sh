#!/usr/bin/env bash
# End-to-end test of one probe shared by web applications that each carry the
# probe's jar in WEB-INF/lib, in Debian's Tomcat 10 with autoDeploy (the host
# looks at webapps/ every second): applications come and go while the probe
# keeps recording, and no stopped application's class loader stays in memory.
#
#   1. Tomcat starts with FIRST only (it starts the probe: its loader owns the
#      agent threads), then the other one is deployed; REQUESTS requests to each.
#   2. CYCLES times: app1 is undeployed (its directory moved out of webapps/),
#      REQUESTS requests to app2, app1 deployed again, REQUESTS requests to app1.
#      The probe never stops here (app2 is a user all along).
#   3. The loaders left after a full GC: one of app2 and, with app2 first, one of
#      app1 (the live one, not one per redeploy). With app1 first its first
#      loader stays too, until the probe stops (the agent threads are its own):
#      at most two.
#   4. app2 is undeployed (app1 alone keeps the probe recording), then app1: the
#      last user stops the probe. app1 deployed once more starts it again.
#   5. The loaders left: one of app1, none of app2 (the agent threads ended with
#      the stop, whichever application they belonged to).
#   6. Tomcat stopped; every request sent to a deployed application is in the
#      decoded stream or in the reported drops, the probe log has one start line
#      per real start (2) and no "is already running" line.
#
# Usage: run_tomcat_redeploy_e2e.sh <build dir> <servlet jar> [FIRST [CYCLES]]
#   FIRST app2 (default) or app1, CYCLES default 20 (exit 77: Tomcat or ab
#   missing). ORV_REDEPLOY_REQUESTS (default 40) sizes each step, JAVA_HOME
#   picks the JVM, ORV_KEEP_WORK=1 keeps the work directory (stream, logs, console).
set -u
build=$(cd "$1" && pwd)
jar=$2
src=${ORV_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
first=${3:-app2}
cycles=${4:-20}
case "$first" in
  app1) second=app2 ;;
  app2) second=app1 ;;
  *) echo "FAIL: FIRST is app1 or app2, not '$first'"; exit 1 ;;
esac
requests=${ORV_REDEPLOY_REQUESTS:-40}
export CATALINA_HOME=${CATALINA_HOME:-/usr/share/tomcat10}

source "$src/tools/lib/tomcat.sh"
source "$src/tools/lib/receiver.sh"
if [ -n "$(tomcat_missing "$CATALINA_HOME")" ]; then
  echo "SKIP: Tomcat 10 or ab is not installed"
  exit 77
fi
for f in "$jar" "$build/liborvprobe.so" "$build/tools/publish-receiver/publish-receiver"; do
  if [ ! -f "$f" ]; then
    echo "FAIL: Tomcat is installed but $f was not built"
    exit 1
  fi
done
if [ -z "${JAVA_HOME:-}" ]; then
  JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
fi
export JAVA_HOME
if [ ! -x "$JAVA_HOME/bin/jcmd" ]; then
  echo "FAIL: no jcmd in $JAVA_HOME (needed to count class loaders)"
  exit 1
fi

top=$(mktemp -d)
failures=0
jvm_pid=""
cleanup() {
  # (the JVM first: catalina.sh may run it as its child)
  for p in $jvm_pid $tomcat_pid $receiver_pid; do
    if kill -0 "$p" 2>/dev/null; then
      kill -KILL "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  if [ -n "${ORV_KEEP_WORK:-}" ]; then
    echo "work directory kept: $top"
  else
    rm -rf "$top"
  fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
started=$(date +%s)

home="$top/home"
base="$top/base"
stage="$top/stage"
mkdir -p "$home"/{etc,logs,lib} "$stage/webapps"
cp "$src/etc/LogMessages" "$home/etc/LogMessages"
cat > "$home/etc/datacollector.properties" <<PROPS
internal.probe.publishing.frequency=500
networkagent.publish.frequency=100
internal.probe.stop.pause=500
PROPS

http_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
tomcat_make_base "$base" "$http_port"
# The host deploys what appears in webapps/ and undeploys what leaves it, checked
# every second.
sed -i -e 's/autoDeploy="false"/autoDeploy="true"/' \
  -e 's/<Engine name="Catalina" defaultHost="localhost">/<Engine name="Catalina" defaultHost="localhost" backgroundProcessorDelay="1">/' \
  "$base/conf/server.xml"
grep -q 'backgroundProcessorDelay="1"' "$base/conf/server.xml" && grep -q 'autoDeploy="true"' "$base/conf/server.xml" ||
  { fail "could not switch autoDeploy on in $base/conf/server.xml"; exit 1; }

# Each application: the sample, the probe's jar in its own WEB-INF/lib, and a
# listener class of its own that names its loader in the JVM's loader list.
for app in app1 app2; do
  marker="Marker${app#app}"
  sed "/<web-app /a\\  <listener><listener-class>orvredeploy.$marker</listener-class></listener>" \
    "$src/tools/demo/tomcat/sample/WEB-INF/web.xml" > "$top/$app.web.xml"
  tomcat_add_sample "$stage" "$app" "$top/$app.web.xml" "$src"
  mkdir -p "$stage/webapps/$app/WEB-INF/lib" "$top/$app.src/orvredeploy"
  cp "$jar" "$stage/webapps/$app/WEB-INF/lib/"
  # No jar scanning (nothing to find; a deployment takes seconds less).
  mkdir -p "$stage/webapps/$app/META-INF"
  cat > "$stage/webapps/$app/META-INF/context.xml" <<XML
<Context>
  <JarScanner scanClassPath="false" scanManifest="false">
    <JarScanFilter defaultTldScan="false" defaultPluggabilityScan="false"/>
  </JarScanner>
</Context>
XML
  printf 'package orvredeploy;\npublic final class %s implements jakarta.servlet.ServletContextListener {}\n' \
    "$marker" > "$top/$app.src/orvredeploy/$marker.java"
  "$JAVA_HOME/bin/javac" -nowarn -cp "$CATALINA_HOME/lib/servlet-api.jar" \
    -d "$stage/webapps/$app/WEB-INF/classes" "$top/$app.src/orvredeploy/$marker.java" || { fail "javac $marker"; exit 1; }
done

start_receiver "$build" "$top/port" --json --out "$top/stream.jsonl" \
  --summary-file "$top/summary.txt" --summary-table --max-seconds 600 2> "$top/receiver.err"
if [ -z "$receiver_port" ]; then
  fail "publish-receiver did not start"
  exit 1
fi
echo "Java: $("$JAVA_HOME/bin/java" -version 2>&1 | head -n 1); Tomcat on 127.0.0.1:$http_port, receiver on 127.0.0.1:$receiver_port"
echo "$first deployed first, $cycles redeploys of app1, $requests requests per application and step"

# The requests each application answered (sent by ab, or a readiness poll that
# got 200: it passed the application's filter).
declare -A sent=([app1]=0 [app2]=0)

# load APP: REQUESTS requests, 4 at a time; all must succeed.
load() {
  local app=$1 out="$top/ab.out"
  ab -q -n "$requests" -c 4 "http://127.0.0.1:$http_port/$app/hello?from=ab" > "$out" 2>&1
  local done_ failed non2xx
  done_=$(awk '/^Complete requests:/ { print $3 }' "$out")
  failed=$(awk '/^Failed requests:/ { print $3 }' "$out")
  non2xx=$(awk '/^Non-2xx responses:/ { print $3 }' "$out")
  sent[$app]=$((sent[$app] + ${done_:-0}))
  if [ "${done_:-0}" -ne "$requests" ] || [ "${failed:-0}" -ne 0 ] || [ -n "$non2xx" ]; then
    fail "ab on $app: ${done_:-0} of $requests complete, ${failed:-?} failed, ${non2xx:-0} non-2xx"
    sed 's/^/  | /' "$out" | tail -n 8
  fi
}

# await APP CODE: polls APP's page until it answers CODE (200: deployed, 404:
# gone), at most a minute.
await() {
  local app=$1 want=$2 code
  for _ in $(seq 1 600); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$http_port/$app/hello?from=poll")
    [ "$code" = 200 ] && sent[$app]=$((sent[$app] + 1))
    [ "$code" = "$want" ] && return 0
    kill -0 "$tomcat_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "$app did not answer $want (last answer: $code)"
  return 1
}

deploy() { mv "$stage/webapps/$1" "$base/webapps/$1" && await "$1" 200; }
undeploy() { mv "$base/webapps/$1" "$stage/webapps/$1" && await "$1" 404; }

# loaders MARKER: how many class loaders in the JVM loaded orvredeploy.MARKER,
# after full collections.
loaders() {
  local out="$top/loaders.out"
  "$JAVA_HOME/bin/jcmd" "$jvm_pid" GC.run > /dev/null 2>&1
  sleep 1
  "$JAVA_HOME/bin/jcmd" "$jvm_pid" GC.run > /dev/null 2>&1
  "$JAVA_HOME/bin/jcmd" "$jvm_pid" VM.classloaders show-classes=true > "$out" 2>&1
  grep -c "orvredeploy\.$1\b" "$out"
}

# Every application loader in the list is one of the two (none unnamed).
all_loaders_named() {
  local all
  all=$(grep -c -- '+-- org.apache.catalina.loader.ParallelWebappClassLoader' "$top/loaders.out")
  [ "$all" -eq $(($1 + $2)) ] || fail "$all application loaders listed, $(($1 + $2)) of them app1's or app2's"
}

tomcat_start "$base" "$top/console.out" "-agentpath:$build/liborvprobe.so -Dam.home=$home -Dam.nodename=rdnode \
-Dam.appserver=tomcat1 -Dorvela.ps.host=127.0.0.1 -Dorvela.ps.port=$receiver_port -Xmx256m"

# 1. The first application starts the probe.
mv "$stage/webapps/$first" "$base/webapps/$first"
if ! tomcat_wait_up "$tomcat_pid" "$http_port" "/$first/hello?from=poll"; then
  fail "Tomcat did not come up with $first; its console:"
  tail -n 40 "$top/console.out" | sed 's/^/  | /'
  exit 1
fi
sent[$first]=1
# (catalina.sh runs the JVM in its own process, or execs it)
jvm_pid=$tomcat_pid
if [ "$(basename "$(readlink -f "/proc/$tomcat_pid/exe")")" != java ]; then
  jvm_pid=$(pgrep -P "$tomcat_pid" -x java | head -n 1)
fi
deploy "$second"
load app2
load app1

# 2. The redeploys.
t0=$(date +%s)
for i in $(seq 1 "$cycles"); do
  undeploy app1 || break
  load app2
  deploy app1 || break
  load app1
done
echo "$cycles redeploys in $(($(date +%s) - t0)) s"

# 3. One app1 loader survives a full GC: the deployed one (and with app1 first,
# the first one, whose threads the agents are).
n1=$(loaders Marker1)
n2=$(loaders Marker2)
max1=1
[ "$first" = app1 ] && max1=2
if [ "$n1" -ge 1 ] && [ "$n1" -le $max1 ] && [ "$n2" -eq 1 ]; then
  ok "after $cycles redeploys and a full GC: $n1 loader(s) of app1 (at most $max1), 1 of app2"
else
  fail "after $cycles redeploys and a full GC: $n1 loaders of app1 (want 1 to $max1), $n2 of app2 (want 1)"
  grep -B1 -A2 'Classes: orvredeploy' "$top/loaders.out" | head -40 | sed 's/^/  | /'
fi
all_loaders_named "$n1" "$n2"
cp "$top/loaders.out" "$top/loaders.after-redeploys.out"

# 4. app2 leaves (app1 keeps the probe recording, with app2 first on agent
# threads of a stopped application), then app1, the last user: the probe stops.
# app1 deployed once more starts it again.
undeploy app2
load app1
undeploy app1
deploy app1
load app1

# 5. No loader but the live one: the stop ended the agent threads.
n1=$(loaders Marker1)
n2=$(loaders Marker2)
if [ "$n1" -eq 1 ] && [ "$n2" -eq 0 ]; then
  ok "after the probe's restart and a full GC: 1 loader of app1, none of app2"
else
  fail "after the probe's restart and a full GC: $n1 loaders of app1 (want 1), $n2 of app2 (want 0)"
fi
all_loaders_named "$n1" "$n2"

# 6. Stop Tomcat as its service would; then the receiver.
tomcat_stop "$tomcat_pid"
tomcat_pid=""
sleep 1
stop_receiver
receiver_pid=""

stream="$top/stream.jsonl"
starts_of() {
  grep '"kind":"DC2PS_SERVLET_REQUEST_START_RECORD"' "$stream" | grep -c "\"/$1\""
}
s1=$(starts_of app1)
s2=$(starts_of app2)
dropped=$(awk '/^dropped events reported/ { on = 1; next } on && /^  dropRecStartCnt/ { print $2; exit }' "$top/summary.txt")
dropped=${dropped:-0}
total=$((sent[app1] + sent[app2]))
echo "sent: app1 ${sent[app1]}, app2 ${sent[app2]}; recorded: app1 $s1, app2 $s2; dropped and reported: $dropped"
if [ "$dropped" -eq 0 ] && [ "$s1" -eq "${sent[app1]}" ] && [ "$s2" -eq "${sent[app2]}" ]; then
  ok "every request recorded, per application"
elif [ "$dropped" -gt 0 ] && [ $((s1 + s2 + dropped)) -eq $total ]; then
  ok "every request recorded or reported dropped: $((s1 + s2)) + $dropped = $total"
else
  fail "requests: $s1 + $s2 recorded, $dropped dropped, $total sent"
fi

logs=("$home"/logs/rdnode.tomcat1.*.datacollector.log)
if [ ! -f "${logs[0]}" ]; then
  fail "no rdnode.tomcat1.* probe log: $(ls "$home/logs")"
else
  starts=$(cat "${logs[@]}" | grep -c 'Native Probe started successfully')
  running=$(cat "${logs[@]}" | grep -c 'is already running')
  [ "$starts" -eq 2 ] && ok "probe log: 2 start lines (the first start and the restart)" ||
    fail "probe log: $starts 'Native Probe started successfully' lines (want 2)"
  [ "$running" -eq 0 ] && ok "probe log: no 'is already running' line" || {
    fail "probe log: $running 'is already running' lines"
    cat "${logs[@]}" | grep 'is already running' | head -5 | sed 's/^/  | /'
  }
fi
ends=$(grep -c '"kind":"DC2PS_SERVLET_REQUEST_END_RECORD"' "$stream")
if [ "$dropped" -gt 0 ] || [ "$ends" -eq $((s1 + s2)) ]; then
  ok "request ends: $ends"
else
  fail "request ends: $ends for $((s1 + s2)) starts, nothing dropped"
fi
conns=$(awk '$1 == "connections" { print $2 }' "$top/summary.txt")
inits=$(grep -c '"kind":"DC2PS_INIT_J2EE_RECORD"' "$stream")
if [ "$conns" = 2 ] && [ "$inits" -eq 2 ]; then
  ok "2 publish connections, 2 J2EE init records (one per start)"
else
  fail "publish connections: ${conns:-none}, J2EE init records: $inits (want 2 and 2)"
fi

# The console: one start-up line per start; nothing from the listener (it logs
# only a start or stop that failed), no class loaded through a stopped
# application, no severe error.
startup=$(grep -c '^\[AM\]: Using log file: ' "$top/console.out")
[ "$startup" -eq 2 ] && ok "2 start-up lines on the console" || fail "$startup start-up lines on the console (want 2)"
bad=$(grep -E 'orvprobe:|Illegal access|SEVERE' "$top/console.out")
if [ -z "$bad" ]; then
  ok "no listener complaint, stopped-application access or severe error on the console"
else
  fail "on the console:"
  echo "$bad" | head -10 | cut -c1-300 | sed 's/^/  | /'
fi

# Tomcat's own word on threads or references the applications left behind.
leaks=$(grep -c -E 'failed to stop it|memory leak' "$top/console.out")
echo "Tomcat's leak warnings: $leaks"
grep -E 'failed to stop it|memory leak' "$top/console.out" | head -6 | cut -c1-300 | sed 's/^/  | /'

echo "run time: $(($(date +%s) - started)) s"
if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"

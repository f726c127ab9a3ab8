#!/usr/bin/env bash
# The probe in Debian's Tomcat 10: `catalina.sh run` with CATALINA_HOME the
# installed Tomcat and a fresh CATALINA_BASE under the build directory (never the
# system service), listening on a free 127.0.0.1 port only, with the probe loaded
# through CATALINA_OPTS and a sample web application whose requests the probe's
# servlet filter records. `ab` puts a bounded load on it (REQUESTS requests, 8 at
# a time), Tomcat is stopped, and publish-receiver's request report is printed
# (and written as one HTML page).
#
#   tools/demo/run_tomcat_demo.sh [--verbose] BUILD_DIR [REQUESTS]
#
# Each run keeps its files in BUILD_DIR/demo-tomcat/runs/<time>/ (BUILD_DIR/demo-tomcat/latest
# points at the newest; the oldest beyond DEMO_KEEP_RUNS, default 5, are removed).
# --verbose adds the records per kind and per thread handle to the summary.
#
# Environment: ORV_TOMCAT_WORK (one work directory, emptied first, instead of the runs),
# CATALINA_HOME (default /usr/share/tomcat10), TOMCAT_CONCURRENCY (default 8),
# ORV_TOMCAT_JAR_IN=webapp to put the probe's jar into the sample application's
# WEB-INF/lib instead of Tomcat's lib/.
# Exits with 77 when Tomcat, ab or the servlet module is missing.
set -euo pipefail

verbose=0
if [ "${1:-}" = --verbose ]; then
  verbose=1
  shift
fi
build=$(cd "${1:?build dir}" && pwd)
requests=${2:-2000}
concurrency=${TOMCAT_CONCURRENCY:-8}
root=$(cd "$(dirname "$0")/../.." && pwd)
catalina_home=${CATALINA_HOME:-/usr/share/tomcat10}
work=${ORV_TOMCAT_WORK:-}
node=demonode
server=tomcat1
jar="$build/java/orvprobe-servlet.jar"

source "$root/tools/lib/tomcat.sh"
missing=$(tomcat_missing "$catalina_home")
if [ -n "$missing" ]; then
  echo "demo-tomcat: not installed:$missing (tools/setup/ensure_deps.sh tomcat installs them)"
  exit 77
fi
if [ ! -f "$jar" ]; then
  echo "demo-tomcat: $jar was not built (configure again once Tomcat is installed)"
  exit 77
fi
if [ -z "${JAVA_HOME:-}" ]; then
  JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
fi
export JAVA_HOME
export CATALINA_HOME="$catalina_home"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

source "$root/tools/demo/lib.sh"
if [ -n "$work" ]; then
  rm -rf "$work"
else
  demo_new_run "$build/demo-tomcat"
  work=$demo_run
fi
base="$work/base"
home="$work/home"
mkdir -p "$home"/{etc,logs,lib}

# The probe's installation directory. No per-server property file: the shared
# one holds the settings (short periods, a short stop pause).
cp "$root/etc/LogMessages" "$home/etc/LogMessages"
cat > "$home/etc/datacollector.properties" <<PROPS
internal.probe.publishing.frequency=500
networkagent.publish.frequency=100
internal.probe.stop.pause=500
PROPS

# Tomcat's base: one loopback connector, no shutdown port, the probe's jar in lib/
# (one copy for every web application) and the sample application.
http_port=$(free_port)
tomcat_make_base "$base" "$http_port"
apps="sample"
if [ "${ORV_TOMCAT_JAR_IN:-lib}" = webapp ]; then
  mkdir -p "$base/webapps/sample/WEB-INF/lib"
  cp "$jar" "$base/webapps/sample/WEB-INF/lib/"
else
  # One copy in Tomcat's lib/ serves every application: a second one ("shop")
  # shares the probe the first one started.
  cp "$jar" "$base/lib/"
  apps="sample shop"
fi
for app in $apps; do
  tomcat_add_sample "$base" "$app" "$root/tools/demo/tomcat/sample/WEB-INF/web.xml" "$root"
done

source "$root/tools/lib/receiver.sh"
cleanup() {
  for p in $tomcat_pid $receiver_pid; do
    if kill -0 "$p" 2>/dev/null; then
      kill -KILL "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
}
trap cleanup EXIT

start_receiver "$build" "$work/port" --json --out "$work/stream.jsonl" \
  --summary-file "$work/summary.txt" --summary-table --max-seconds 600 \
  --report "$work/report.html" --report-text > "$work/report.txt" 2> "$work/receiver.err"
ps_port=$receiver_port
echo "demo-tomcat: publish-receiver on 127.0.0.1:$ps_port, Tomcat on 127.0.0.1:$http_port"

tomcat_start "$base" "$work/console.out" "-agentpath:$build/liborvprobe.so -Dam.home=$home -Dam.nodename=$node \
-Dam.appserver=$server -Dorvela.ps.host=127.0.0.1 -Dorvela.ps.port=$ps_port -Xmx256m"

# Up when the sample page answers (at most a minute).
if ! tomcat_wait_up "$tomcat_pid" "$http_port" /sample/hello; then
  echo "demo-tomcat: Tomcat did not come up; its console:"
  tail -n 40 "$work/console.out" | sed 's/^/  | /'
  exit 1
fi

echo "demo-tomcat: $requests requests, $concurrency at a time"
ab -q -n "$requests" -c "$concurrency" "http://127.0.0.1:$http_port/sample/hello?from=ab" > "$work/ab.out" 2>&1 || true
ab -q -n 10 -c 2 "http://127.0.0.1:$http_port/sample/fail" > "$work/ab-fail.out" 2>&1 || true
for app in $apps; do
  [ "$app" = sample ] || ab -q -n 20 -c 2 "http://127.0.0.1:$http_port/$app/hello" > "$work/ab-$app.out" 2>&1 || true
done
grep -E '^(Complete requests|Failed requests|Non-2xx responses|Requests per second)' "$work/ab.out" | sed 's/^/  ab: /'

# Stop Tomcat as its service would, so the listener stops the probe.
tomcat_stop "$tomcat_pid"
tomcat_pid=""

sleep 1
stop_receiver
receiver_pid=""
echo
demo_print_summary "$work" "$verbose"
echo
if [ -n "${ORV_TOMCAT_WORK:-}" ]; then
  echo "this run:        $work"
else
  echo "this run:        $work (also $build/demo-tomcat/latest)"
fi
echo "decoded stream:  $work/stream.jsonl"
echo "request report:  $work/report.html (text: $work/report.txt)"
echo "probe log:       $(ls "$home"/logs/*.datacollector.log 2>/dev/null | head -n 1)"
echo "Tomcat console:  $work/console.out"

#!/usr/bin/env bash
# The probe in Debian's Tomcat 10: `catalina.sh run` with CATALINA_HOME the
# installed Tomcat and a fresh CATALINA_BASE under the build directory (never the
# system service), listening on a free 127.0.0.1 port only, with the probe loaded
# through CATALINA_OPTS and a sample web application whose requests the probe's
# servlet filter records. `ab` puts a bounded load on it (REQUESTS requests, 8 at
# a time), Tomcat is stopped, and publish-receiver's summary is printed.
#
#   tools/demo/run_tomcat_demo.sh BUILD_DIR [REQUESTS]
#
# Environment: ORV_TOMCAT_WORK (work directory, default BUILD_DIR/demo-tomcat),
# CATALINA_HOME (default /usr/share/tomcat10), TOMCAT_CONCURRENCY (default 8),
# ORV_TOMCAT_JAR_IN=webapp to put the probe's jar into the sample application's
# WEB-INF/lib instead of Tomcat's lib/.
# Exits with 77 when Tomcat, ab or the servlet module is missing.
set -euo pipefail

build=$(cd "${1:?build dir}" && pwd)
requests=${2:-2000}
concurrency=${TOMCAT_CONCURRENCY:-8}
root=$(cd "$(dirname "$0")/../.." && pwd)
catalina_home=${CATALINA_HOME:-/usr/share/tomcat10}
work=${ORV_TOMCAT_WORK:-$build/demo-tomcat}
node=demonode
server=tomcat1
jar="$build/java/orvprobe-servlet.jar"
servlet_api="$catalina_home/lib/servlet-api.jar"

missing=""
[ -x "$catalina_home/bin/catalina.sh" ] && [ -f "$servlet_api" ] || missing="$missing tomcat10-common"
command -v ab >/dev/null || missing="$missing apache2-utils"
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

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

rm -rf "$work"
base="$work/base"
home="$work/home"
mkdir -p "$base"/{conf,logs,temp,work,lib} "$base/webapps/sample/WEB-INF/classes" "$home"/{etc,logs,lib}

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
cat > "$base/conf/server.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Server port="-1" shutdown="SHUTDOWN">
  <Service name="Catalina">
    <Connector port="$http_port" address="127.0.0.1" protocol="HTTP/1.1" connectionTimeout="20000"/>
    <Engine name="Catalina" defaultHost="localhost">
      <Host name="localhost" appBase="webapps" unpackWARs="false" autoDeploy="false"/>
    </Engine>
  </Service>
</Server>
XML
cat > "$base/conf/web.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="6.0"/>
XML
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
  mkdir -p "$base/webapps/$app/WEB-INF/classes"
  cp "$root/tools/demo/tomcat/sample/WEB-INF/web.xml" "$base/webapps/$app/WEB-INF/web.xml"
  "$JAVA_HOME/bin/javac" -nowarn -encoding UTF-8 -cp "$servlet_api" -d "$base/webapps/$app/WEB-INF/classes" \
    "$root"/tools/demo/tomcat/sample-src/orvsample/*.java
done

source "$root/tools/lib/receiver.sh"
tomcat_pid=""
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
  --summary-file "$work/summary.txt" --summary-table --max-seconds 600 2> "$work/receiver.err"
ps_port=$receiver_port
echo "demo-tomcat: publish-receiver on 127.0.0.1:$ps_port, Tomcat on 127.0.0.1:$http_port"

export CATALINA_HOME="$catalina_home" CATALINA_BASE="$base" CATALINA_TMPDIR="$base/temp"
export CATALINA_OPTS="-agentpath:$build/liborvprobe.so -Dam.home=$home -Dam.nodename=$node -Dam.appserver=$server \
-Dorvela.ps.host=127.0.0.1 -Dorvela.ps.port=$ps_port -Xmx256m"
"$catalina_home/bin/catalina.sh" run > "$work/console.out" 2>&1 < /dev/null &
tomcat_pid=$!

# Up when the sample page answers (at most a minute).
up=0
for _ in $(seq 1 600); do
  if ! kill -0 "$tomcat_pid" 2>/dev/null; then break; fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$http_port" && printf 'GET /sample/hello HTTP/1.0\r\n\r\n' >&3 &&
      head -n 1 <&3 | grep -q ' 200 ') 2>/dev/null; then
    up=1
    break
  fi
  sleep 0.1
done
if [ $up -ne 1 ]; then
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

# Stop Tomcat as its service would (SIGTERM: shutdown hooks stop the web
# applications, so the listener stops the probe), at most a minute.
kill -TERM "$tomcat_pid" 2>/dev/null || true
for _ in $(seq 1 600); do
  kill -0 "$tomcat_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$tomcat_pid" 2>/dev/null; then
  echo "demo-tomcat: Tomcat did not stop within a minute; killed"
  kill -KILL "$tomcat_pid" 2>/dev/null || true
fi
wait "$tomcat_pid" 2>/dev/null || true
tomcat_pid=""

sleep 1
stop_receiver
receiver_pid=""
echo
cat "$work/summary.txt"
echo
echo "decoded stream:  $work/stream.jsonl"
echo "probe log:       $(ls "$home"/logs/*.datacollector.log 2>/dev/null | head -n 1)"
echo "Tomcat console:  $work/console.out"

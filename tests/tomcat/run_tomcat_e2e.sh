#!/usr/bin/env bash
# End-to-end test of the servlet-container module: Debian's Tomcat 10 with the
# probe and the sample application under a bounded load (tools/demo/run_tomcat_demo.sh),
# then checks on what the receiver decoded, the probe's files and Tomcat's console.
# Usage: run_tomcat_e2e.sh <build dir> <servlet jar>   (exit 77: Tomcat or ab missing)
set -u
build=$1
jar=$2
src=${ORV_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
requests=2000
if [ ! -x /usr/share/tomcat10/bin/catalina.sh ] || ! command -v ab >/dev/null; then
  echo "SKIP: Tomcat 10 or ab is not installed"
  exit 77
fi
if [ ! -f "$jar" ]; then
  echo "FAIL: Tomcat is installed but $jar was not built (configure again)"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

ORV_TOMCAT_WORK="$work" timeout 200 bash "$src/tools/demo/run_tomcat_demo.sh" "$build" "$requests" >"$work.demo.out" 2>&1
rc=$?
mv "$work.demo.out" "$work/demo.out" 2>/dev/null
sed 's/^/  | /' "$work/demo.out" | head -60
[ $rc -eq 0 ] || fail "the demo script exited with $rc"
stream="$work/stream.jsonl"
console="$work/console.out"
home="$work/home"

# kind <name>: number of decoded records of that kind
kind() { grep -c "\"kind\":\"$1\"" "$stream" 2>/dev/null || true; }

# --- the stream: init records name the server as the files do; every request arrived
j2ee=$(grep -m1 '"kind":"DC2PS_INIT_J2EE_RECORD"' "$stream" 2>/dev/null)
case "$j2ee" in
  *'"nodeName":"demonode"'*'"appServerName":"tomcat1"'* | *'"appServerName":"tomcat1"'*'"nodeName":"demonode"'*)
    ok "J2EE init record names node and server as the command line does" ;;
  *) fail "J2EE init record: ${j2ee:-none}" ;;
esac
starts=$(kind DC2PS_SERVLET_REQUEST_START_RECORD)
ends=$(kind DC2PS_SERVLET_REQUEST_END_RECORD)
dropped=$(awk '/^dropped events reported/ { on = 1; next } on && /^  dropRecStartCnt/ { print $2 } on && /^[^ ]/ { on = 0 }' \
  "$work/summary.txt" 2>/dev/null | head -n 1)
dropped=${dropped:-0}
# 2000 pages, 10 failing ones and the readiness probe(s) of the script.
if [ "$((starts + dropped))" -ge $((requests + 10)) ]; then
  ok "servlet requests: $starts recorded, $dropped dropped and reported"
else
  fail "servlet requests: $starts recorded + $dropped dropped < $((requests + 10))"
fi
[ "$ends" -ge 1 ] && ok "servlet request ends arrived ($ends)" || fail "no servlet request end"
if grep '"kind":"DC2PS_SERVLET_REQUEST_START_RECORD"' "$stream" | head -n 200 |
  grep '"HelloServlet"' | grep '"/sample"' | grep -q '/sample/hello?from=ab'; then
  ok "requests named by servlet, context path and URL"
else
  fail "no start record naming HelloServlet, /sample and /sample/hello?from=ab"
  grep -m2 '"kind":"DC2PS_SERVLET_REQUEST_START_RECORD"' "$stream" | sed 's/^/  | /'
fi
if grep -q '/sample/fail' "$stream" && [ "$(kind DC2PS_SERVLET_REQUEST_ERROR_RECORD)" -ge 1 ]; then
  ok "server errors recorded"
else
  fail "no error record for /sample/fail"
fi

# --- the probe's files carry the server's own names
log=$(ls "$home"/logs/demonode.tomcat1.*.datacollector.log 2>/dev/null | head -n 1)
[ -n "$log" ] && ok "log file named after node and server" || fail "no demonode.tomcat1.* log in $home/logs: $(ls "$home/logs")"
[ -f "$home/etc/demonode.tomcat1.mod" ] && ok "MOD file named after node and server" || fail "no demonode.tomcat1.mod"
if [ -n "$log" ]; then
  grep -q "Property file $home/etc/demonode.tomcat1.datacollector.properties not found; the defaults in $home/etc/datacollector.properties are in use" "$log" &&
    ok "missing per-server property file: one clear line" || fail "no clear line about the missing per-server property file"
  grep -q 'BcmBootstrap is not on the JVM class path' "$log" &&
    ok "bootstrap class outside the JVM class path: handled, logged" || fail "no log line about BcmBootstrap"
fi

# --- Tomcat's console: the probe's start-up line and nothing else of the probe's
startup=$(grep -c '^\[AM\]: Using log file: .*(orvprobe [0-9.]*)$' "$console")
[ "$startup" -eq 1 ] && ok "one start-up line on the console" || fail "$startup start-up lines on the console"
probe_lines=$(grep -n -E '\[AM\]|NoClassDefFoundError|BcmBootstrap|Tracer Mode|Create directory|RUVI boot|Hash size|gps token|memcpy tokens|INFO: INFO|Property file|modfile|orvela' "$console" |
  grep -v '^[0-9]*:\[AM\]: Using log file: ')
if [ -z "$probe_lines" ]; then
  ok "nothing else of the probe's on the console"
else
  fail "probe lines on the console:"
  echo "$probe_lines" | head -20 | sed 's/^/  | /'
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"

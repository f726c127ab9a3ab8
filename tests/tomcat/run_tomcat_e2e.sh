#!/usr/bin/env bash
# End-to-end test of the servlet-container module: Debian's Tomcat 10 with the
# probe and the sample application under a bounded load (tools/demo/run_tomcat_demo.sh),
# then checks on what the receiver decoded, the probe's files and Tomcat's console.
# Two runs: the probe's jar in Tomcat's lib/ (as the README recommends) and only in
# the application's WEB-INF/lib.
# Usage: run_tomcat_e2e.sh <build dir> <servlet jar>   (exit 77: Tomcat or ab missing)
set -u
build=$1
jar=$2
src=${ORV_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
if [ ! -x /usr/share/tomcat10/bin/catalina.sh ] || ! command -v ab >/dev/null; then
  echo "SKIP: Tomcat 10 or ab is not installed"
  exit 77
fi
if [ ! -f "$jar" ]; then
  echo "FAIL: Tomcat is installed but $jar was not built (configure again)"
  exit 1
fi
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

# check_run <where the jar goes: lib|webapp> <requests>
check_run() {
  local place=$1 requests=$2
  local work="$top/$place"
  echo "== jar in $place, $requests requests"
  ORV_TOMCAT_JAR_IN=$place ORV_TOMCAT_WORK="$work" timeout 150 bash "$src/tools/demo/run_tomcat_demo.sh" \
    "$build" "$requests" >"$top/$place.demo.out" 2>&1
  local rc=$?
  sed 's/^/  | /' "$top/$place.demo.out" | head -24
  [ $rc -eq 0 ] || fail "the demo script exited with $rc"
  local stream="$work/stream.jsonl" console="$work/console.out" home="$work/home"

  # The stream: the init record names the server as the files do; every request arrived.
  local j2ee
  j2ee=$(grep -m1 '"kind":"DC2PS_INIT_J2EE_RECORD"' "$stream" 2>/dev/null)
  case "$j2ee" in
    *'"nodeName":"demonode"'*'"appServerName":"tomcat1"'*)
      ok "J2EE init record names node and server as the command line does" ;;
    *) fail "J2EE init record: ${j2ee:-none}" ;;
  esac
  local starts ends errors dropped
  starts=$(grep -c '"kind":"DC2PS_SERVLET_REQUEST_START_RECORD"' "$stream" 2>/dev/null)
  ends=$(grep -c '"kind":"DC2PS_SERVLET_REQUEST_END_RECORD"' "$stream" 2>/dev/null)
  errors=$(grep -c '"kind":"DC2PS_SERVLET_REQUEST_ERROR_RECORD"' "$stream" 2>/dev/null)
  dropped=$(awk '/^dropped events reported/ { on = 1; next } on && /^  dropRecStartCnt/ { print $2; exit }' \
    "$work/summary.txt" 2>/dev/null)
  dropped=${dropped:-0}
  # The pages, 10 failing ones, and the script's readiness probe(s).
  if [ "$((starts + dropped))" -ge $((requests + 10)) ]; then
    ok "servlet requests: $starts recorded, $dropped dropped and reported"
  else
    fail "servlet requests: $starts recorded + $dropped dropped < $((requests + 10))"
  fi
  [ "${ends:-0}" -ge 1 ] && ok "servlet request ends arrived ($ends)" || fail "no servlet request end"
  if grep '"kind":"DC2PS_SERVLET_REQUEST_START_RECORD"' "$stream" | head -n 200 |
    grep '"HelloServlet"' | grep '"/sample"' | grep -q '/sample/hello?from=ab'; then
    ok "requests named by servlet, context path and URL"
  else
    fail "no start record naming HelloServlet, /sample and /sample/hello?from=ab"
    grep -m2 '"kind":"DC2PS_SERVLET_REQUEST_START_RECORD"' "$stream" | sed 's/^/  | /'
  fi
  # (an error record carries no texts: it belongs to the request started before it)
  local failing
  failing=$(grep '"kind":"DC2PS_SERVLET_REQUEST_START_RECORD"' "$stream" | grep -c '/sample/fail')
  # Exactly one error per failing request, none for the others (fewer only when
  # the probe reported dropped events).
  if { [ "${errors:-0}" -eq 10 ] || { [ "$dropped" -gt 0 ] && [ "${errors:-0}" -ge 1 ] && [ "${errors:-0}" -le 10 ]; }; } &&
    [ "$failing" -ge 1 ]; then
    ok "server errors recorded: 10 error records, 10 requests for /sample/fail"
  else
    fail "error records: ${errors:-0}, requests for /sample/fail: $failing (want 10 and 10)"
  fi

  # With the jar in Tomcat's lib/, a second application shares the one probe: one
  # connection, one init record, its requests under its own context path.
  if [ "$place" = lib ]; then
    local conns inits shop
    conns=$(awk '$1 == "connections" { print $2 }' "$work/summary.txt")
    inits=$(grep -c '"kind":"DC2PS_INIT_J2EE_RECORD"' "$stream")
    shop=$(grep '"kind":"DC2PS_SERVLET_REQUEST_START_RECORD"' "$stream" | grep '"/shop"' | grep -c '/shop/hello')
    if [ "$conns" = 1 ] && [ "$inits" -eq 1 ] && [ "$shop" -ge 20 ]; then
      ok "two applications, one probe: 1 connection, 1 init record, $shop requests of /shop"
    else
      fail "two applications: $conns connections, $inits init records, $shop requests of /shop (want 1, 1, 20)"
    fi
  fi

  # The probe's files carry the server's own names.
  local log
  log=$(ls "$home"/logs/demonode.tomcat1.*.datacollector.log 2>/dev/null | head -n 1)
  [ -n "$log" ] && ok "log file named after node and server" || fail "no demonode.tomcat1.* log: $(ls "$home/logs")"
  [ -f "$home/etc/demonode.tomcat1.mod" ] && ok "MOD file named after node and server" || fail "no demonode.tomcat1.mod"
  if [ -n "$log" ]; then
    grep -q "Property file $home/etc/demonode.tomcat1.datacollector.properties not found; the defaults in $home/etc/datacollector.properties are in use" "$log" &&
      ok "missing per-server property file: one clear line" || fail "no clear line about the missing per-server property file"
    [ "$(grep -c 'BcmBootstrap is not on the JVM class path' "$log")" -eq 1 ] &&
      ok "bootstrap class outside the JVM class path: handled, one log line" || fail "not one log line about BcmBootstrap"
  fi

  # Tomcat's console: the probe's start-up line and nothing else of the probe's.
  local startup probe_lines
  startup=$(grep -c '^\[AM\]: Using log file: .*(orvprobe [0-9.]*)$' "$console")
  [ "$startup" -eq 1 ] && ok "one start-up line on the console" || fail "$startup start-up lines on the console"
  probe_lines=$(grep -n -E '\[AM\]|Exception|BcmBootstrap|Tracer Mode|Create directory|RUVI boot|Hash size|gps token|memcpy tokens|INFO: INFO|Property file|modfile|orvprobe' "$console" |
    grep -v '^[0-9]*:\[AM\]: Using log file: ')
  if [ -z "$probe_lines" ]; then
    ok "nothing else of the probe's on the console"
  else
    fail "probe lines on the console:"
    echo "$probe_lines" | head -20 | sed 's/^/  | /'
  fi
}

check_run lib 2000
check_run webapp 500

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"

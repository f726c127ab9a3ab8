#!/usr/bin/env bash
# What the probe costs a request in a real servlet container: Debian's Tomcat 10
# four times at once from scratch bases on 127.0.0.1, the sample application in
# each:
#   plain   without the probe;
#   loaded  with the probe loaded (-agentpath) and started by its listener, every
#           publishing setting at its default, but no servlet filter: what being
#           there costs when nothing is recorded;
#   probe   the same with the probe's servlet filter recording every request, its
#           stream going to a quiet publish-receiver;
#   jfr     without the probe, a filter recording every request the way a JFR
#           user would instead (bench/tomcat: one JFR event with the same texts
#           and the thread's CPU time read at both ends, a recording of that
#           event alone kept on disk): what the same data costs through JFR.
# `ab` loads each in turn (keep-alive, REQUESTS requests 8 at a time; each round
# begins with the next Tomcat) for ROUNDS rounds after a warm-up of all four.
# Each load is measured twice: the Tomcat's whole CPU time (user + system of the
# process, the probe's threads included, from /proc/PID/stat) and that of its
# connector threads alone (named "http-nio-...": the threads that run the
# requests, with the poller and acceptor), which leaves out the JIT compilers, the
# garbage collector and the probe's agents; both per request. Prints each round,
# the medians, what the probe and the JFR filter add per request, and the probe's
# Tomcat's CPU against the JFR one's.
#
#   bench/run_tomcat_cost.sh BUILD_DIR [REQUESTS] [ROUNDS]
#
# Defaults: 20,000 requests, 7 rounds. BUILD_DIR needs liborvprobe.so,
# java/orvprobe-servlet.jar and tools/publish-receiver. Exits with 77 when Tomcat
# or ab is missing (tools/setup/ensure_deps.sh tomcat installs them).
set -euo pipefail

build=$(cd "${1:?build dir}" && pwd)
requests=${2:-20000}
rounds=${3:-7}
root=$(cd "$(dirname "$0")/.." && pwd)
export CATALINA_HOME=${CATALINA_HOME:-/usr/share/tomcat10}
if [ -z "${JAVA_HOME:-}" ]; then
  JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
fi
export JAVA_HOME

source "$root/tools/lib/tomcat.sh"
source "$root/tools/lib/receiver.sh"
missing=$(tomcat_missing "$CATALINA_HOME")
if [ -n "$missing" ]; then
  echo "not installed:$missing (tools/setup/ensure_deps.sh tomcat installs them)"
  exit 77
fi
for f in "$build/liborvprobe.so" "$build/java/orvprobe-servlet.jar" "$build/tools/publish-receiver/publish-receiver"; do
  [ -e "$f" ] || { echo "missing $f" >&2; exit 1; }
done

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

work="$build/tomcat-cost"
rm -rf "$work"
mkdir -p "$work"
plain_pid=""
loaded_pid=""
probe_pid=""
jfr_pid=""
cleanup() {
  for p in $plain_pid $loaded_pid $probe_pid $jfr_pid; do
    if kill -0 "$p" 2>/dev/null; then
      kill -KILL "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  stop_receiver
}
trap cleanup EXIT

# Without the probe: the sample servlet alone.
plain_port=$(free_port)
tomcat_make_base "$work/plain" "$plain_port"
cat > "$work/plain-web.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="6.0">
  <servlet>
    <servlet-name>HelloServlet</servlet-name>
    <servlet-class>orvsample.HelloServlet</servlet-class>
  </servlet>
  <servlet-mapping>
    <servlet-name>HelloServlet</servlet-name>
    <url-pattern>/hello</url-pattern>
  </servlet-mapping>
</web-app>
XML
tomcat_add_sample "$work/plain" sample "$work/plain-web.xml" "$root"

# Loaded: the probe's listener starts it, nothing records the requests.
loaded_port=$(free_port)
tomcat_make_base "$work/loaded" "$loaded_port"
cp "$build/java/orvprobe-servlet.jar" "$work/loaded/lib/"
sed -e '/<filter>/,/<\/filter-mapping>/d' "$root/tools/demo/tomcat/sample/WEB-INF/web.xml" > "$work/loaded-web.xml"
tomcat_add_sample "$work/loaded" sample "$work/loaded-web.xml" "$root"

# With the probe: its jar in lib/, its listener and filter in the application.
probe_port=$(free_port)
tomcat_make_base "$work/probe" "$probe_port"
cp "$build/java/orvprobe-servlet.jar" "$work/probe/lib/"
tomcat_add_sample "$work/probe" sample "$root/tools/demo/tomcat/sample/WEB-INF/web.xml" "$root"

# The JFR counterpart: no probe, the JFR filter compiled into the application.
jfr_port=$(free_port)
tomcat_make_base "$work/jfr" "$jfr_port"
tomcat_add_sample "$work/jfr" sample "$root/bench/tomcat/jfr-web.xml" "$root"
"$JAVA_HOME/bin/javac" -nowarn -encoding UTF-8 -cp "$CATALINA_HOME/lib/servlet-api.jar" \
  -d "$work/jfr/webapps/sample/WEB-INF/classes" "$root"/bench/tomcat/orvbench/*.java

# One installation directory each, at the default settings (only the stop's
# pause shortened).
for kind in loaded probe; do
  home="$work/$kind-home"
  mkdir -p "$home"/{etc,logs,lib}
  cp "$root/etc/LogMessages" "$home/etc/LogMessages"
  printf 'internal.probe.stop.pause=500\n' > "$home/etc/datacollector.properties"
done

start_receiver "$build" "$work/receiver.port" --quiet --summary-file "$work/summary.txt" --max-seconds 7200 \
  > "$work/receiver.out" 2> "$work/receiver.err"

jvm_opts="-Xms256m -Xmx256m"
tomcat_start "$work/plain" "$work/plain.console" "$jvm_opts"
plain_pid=$tomcat_pid
probe_opts() {  # KIND
  echo "$jvm_opts -agentpath:$build/liborvprobe.so -Dam.home=$work/$1-home -Dam.nodename=costnode \
-Dam.appserver=$1 -Dorvela.ps.host=127.0.0.1 -Dorvela.ps.port=$receiver_port"
}
tomcat_start "$work/loaded" "$work/loaded.console" "$(probe_opts loaded)"
loaded_pid=$tomcat_pid
tomcat_start "$work/probe" "$work/probe.console" "$(probe_opts probe)"
probe_pid=$tomcat_pid
tomcat_start "$work/jfr" "$work/jfr.console" "$jvm_opts"
jfr_pid=$tomcat_pid
for t in "plain $plain_pid $plain_port" "loaded $loaded_pid $loaded_port" "probe $probe_pid $probe_port" \
  "jfr $jfr_pid $jfr_port"; do
  set -- $t
  if ! tomcat_wait_up "$2" "$3" /sample/hello; then
    echo "the $1 Tomcat did not come up; its console:"
    tail -n 40 "$work/$1.console" | sed 's/^/  | /'
    exit 1
  fi
done

# The process's CPU time in clock ticks: utime + stime (fields 14 and 15, counted
# after the command's closing parenthesis).
cpu_ticks() {
  sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}
# The same for the process's threads named http-nio-... (their comm).
connector_ticks() {
  local t sum=0 comm ticks
  for t in /proc/"$1"/task/*; do
    comm=$(cat "$t/comm" 2>/dev/null) || continue
    case $comm in http-nio-*) ;; *) continue ;; esac
    ticks=$(sed 's/.*) //' "$t/stat" 2>/dev/null | awk '{ print $12 + $13 }') || continue
    sum=$((sum + ${ticks:-0}))
  done
  echo "$sum"
}
hz=$(getconf CLK_TCK)

load() {  # PORT REQUESTS -> ab's failed-request count
  ab -q -k -n "$2" -c 8 "http://127.0.0.1:$1/sample/hello?from=ab" > "$work/ab.out" 2>&1 || true
  local failed
  failed=$(sed -n 's/^Failed requests: *//p' "$work/ab.out")
  echo "${failed:-all}"
}

# Warm-up: each JVM compiles its request path.
for _ in 1 2 3; do
  for port in "$plain_port" "$loaded_port" "$probe_port" "$jfr_port"; do load "$port" "$requests" > /dev/null; done
done

printf '%-6s %14s %14s %14s %14s\n' round "plain us/req" "loaded us/req" "probe us/req" "jfr us/req"
kinds=("$plain_pid $plain_port" "$loaded_pid $loaded_port" "$probe_pid $probe_port" "$jfr_pid $jfr_port")
for ((r = 1; r <= rounds; r++)); do
  # Each round starts with the next Tomcat, so that none is always loaded first
  # or last while the host's speed drifts.
  figures=()
  for ((i = 0; i < 4; i++)); do
    k=$(((r - 1 + i) % 4))
    set -- ${kinds[$k]}
    before=$(cpu_ticks "$1")
    cbefore=$(connector_ticks "$1")
    failed=$(load "$2" "$requests")
    after=$(cpu_ticks "$1")
    cafter=$(connector_ticks "$1")
    [ "$failed" = 0 ] || echo "round $r: $failed failed requests (port $2)" >&2
    figures[$k]=$(awk -v d=$((after - before)) -v c=$((cafter - cbefore)) -v hz="$hz" -v n="$requests" \
      'BEGIN { printf "%.2f/%.2f", d * 1e6 / hz / n, c * 1e6 / hz / n }')
  done
  echo "$r ${figures[*]}"
done | tee "$work/rounds.txt" | awk '{ printf "%-6s %14s %14s %14s %14s\n", $1, $2, $3, $4, $5 }'
echo "(each figure: the whole process / its connector threads)"

python3 - "$work/rounds.txt" <<'PY'
import statistics, sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
# Whole process first, then the connector threads alone.
for part, title in ((0, "the whole process"), (1, "the connector threads")):
  rows = [[r[0]] + [c.split("/")[part] for c in r[1:]] for r in lines]
  med = lambda f, rows=rows: statistics.median(f(r) for r in rows)
  print("-- %s" % title)
  plain, loaded, probe, jfr = (med(lambda r, k=k: float(r[k])) for k in (1, 2, 3, 4))
  print("medians of Tomcat CPU per request: plain %.2f us, loaded %.2f us, probe %.2f us (%.2fx plain),"
        " jfr %.2f us (%.2fx plain)" % (plain, loaded, probe, probe / plain, jfr, jfr / plain))
  print("the probe adds %.2f us per request: %.2f us for being loaded, %.2f us for recording the request"
        " (medians of the rounds' differences)"
        % (med(lambda r: float(r[3]) - float(r[1])), med(lambda r: float(r[2]) - float(r[1])),
           med(lambda r: float(r[3]) - float(r[2]))))
  print("the JFR filter adds %.2f us per request; the probe's Tomcat takes %.3fx the JFR Tomcat's CPU per request"
        " (medians of the rounds' differences and ratios)"
        % (med(lambda r: float(r[4]) - float(r[1])), med(lambda r: float(r[3]) / float(r[4]))))
PY

for kind in jfr probe loaded plain; do
  pid_var="${kind}_pid"
  tomcat_stop "${!pid_var}"
  eval "${kind}_pid=\"\""
done
sleep 1
stop_receiver
receiver_pid=""
starts=$(sed -n 's/^summary kind DC2PS_SERVLET_REQUEST_START_RECORD //p' "$work/summary.txt" | tail -n 1)
dropline=$(grep '^summary dropped' "$work/summary.txt" | tail -n 1 || true)
echo "servlet starts received: ${starts:-0} (requests sent to the probe's Tomcat: $(( (rounds + 3) * requests )) plus the start-up check)${dropline:+; $dropline}"

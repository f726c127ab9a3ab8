#!/usr/bin/env bash
# The probe's main job in one command: a sample application in a real JVM with the
# probe loaded through -agentpath, sending its event stream to a publish server on
# loopback. Starts publish-receiver on a free 127.0.0.1 port unless PS_ADDRESS
# (host:port) names a publish server to use instead.
#
#   tools/demo/run_demo.sh [--verbose] BUILD_DIR [SECONDS] [WORKERS]
#
# Each run keeps its files in BUILD_DIR/demo/runs/<time>/ (BUILD_DIR/demo/latest
# points at the newest; the oldest beyond DEMO_KEEP_RUNS, default 5, are removed).
# --verbose adds the records per kind and per thread handle to the summary.
set -euo pipefail

verbose=0
if [ "${1:-}" = --verbose ]; then
  verbose=1
  shift
fi
build=$(cd "${1:?build dir}" && pwd)
seconds=${2:-20}
workers=${3:-4}
root=$(cd "$(dirname "$0")/../.." && pwd)
java_bin="${JAVA_HOME:+$JAVA_HOME/bin/}java"
if [ -z "${JAVA_HOME:-}" ]; then
  java_bin=$(dirname "$(readlink -f "$(command -v javac)")")/java
fi

source "$root/tools/demo/lib.sh"
demo_new_run "$build/demo"
work=$demo_run
home="$work/home"
mkdir -p "$home/etc" "$home/logs" "$home/lib"
cp "$root/etc/LogMessages" "$home/etc/LogMessages"
cat > "$home/etc/datacollector.properties" <<PROPS
# Demo settings: short periods so the stream moves while you watch.
internal.probe.publishing.frequency=500
networkagent.publish.frequency=100
eventagent.pool.size=2
networkagent.pool.size=1
PROPS
echo 2 > "$home/etc/demonode.demoserver.mod"

source "$root/tools/lib/receiver.sh"
trap stop_receiver EXIT

if [ -n "${PS_ADDRESS:-}" ]; then
  ps_host=${PS_ADDRESS%:*}
  ps_port=${PS_ADDRESS##*:}
  echo "demo: sending to the publish server at $ps_host:$ps_port"
else
  ps_host=127.0.0.1
  start_receiver "$build" "$work/port" --json --out "$work/stream.jsonl" \
    --summary-file "$work/summary.txt" --summary-table --max-seconds $((seconds + 120)) \
    --raw-dir "$work/raw" --report "$work/report.html" --report-text > "$work/report.txt" 2> "$work/receiver.err"
  ps_port=$receiver_port
  echo "demo: publish-receiver listening on 127.0.0.1:$ps_port"
fi

echo "demo: running the sample application for ${seconds}s with ${workers} worker threads"
set +e
"$java_bin" -agentpath:"$build/liborvprobe.so" \
  -Dam.home="$home" -Dweblogic.Domain=demonode -Dweblogic.Name=demoserver \
  -Dorvela.ps.host="$ps_host" -Dorvela.ps.port="$ps_port" \
  -cp "$build/java/classes" orvdemo.DemoApp "$home" "$seconds" "$workers" > "$work/java.out" 2>&1
rc=$?
set -e
tail -n 3 "$work/java.out" | sed 's/^/  java: /'

if [ -n "$receiver_pid" ]; then
  sleep 1
  stop_receiver
  receiver_pid=""
  echo
  demo_print_summary "$work" "$verbose"
  echo
  echo "this run:        $work (also $build/demo/latest)"
  echo "decoded stream:  $work/stream.jsonl (raw bytes: $work/raw/)"
  echo "request report:  $work/report.html"
fi
echo "probe log:       $(ls "$home"/logs/*.datacollector.log 2>/dev/null | head -n 1)"
echo "JVM output:      $work/java.out"
exit $rc

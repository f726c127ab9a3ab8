#!/usr/bin/env bash
# The recording path's cost as a Java application sees it: RecordingCostBench in a
# JVM with the probe loaded through -agentpath, its event stream going to a quiet
# publish-receiver on 127.0.0.1. Compares a servlet start+finish pair through the
# probe's natives with (a) an empty native pair and (b) a JFR event carrying the
# same data, and an SQL begin+end pair with (c) its JFR counterpart, then checks
# that every recorded pair reached the receiver.
#
#   bench/run_java_benchmark.sh BUILD_DIR [ROUNDS] [THREADS]
#
# BENCH_CLASS=DeliveryRateBench runs the delivery-rate benchmark instead: ROUNDS is
# then its length in seconds and THREADS the number of recording threads.
#
# BUILD_DIR needs liborvprobe.so, java/classes and tools/publish-receiver (targets
# orvprobe, java_classes, publish-receiver). THREADS is a comma list (default 1,2,8).
set -euo pipefail

build=$(cd "${1:?build dir}" && pwd)
rounds=${2:-15}
threads=${3:-1,2,8}
root=$(cd "$(dirname "$0")/.." && pwd)

if [ -n "${JAVA_HOME:-}" ]; then
  jdk=$JAVA_HOME
else
  jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
fi
java_bin=$jdk/bin/java
javac_bin=$jdk/bin/javac

for f in "$build/liborvprobe.so" "$build/java/classes" "$build/tools/publish-receiver/publish-receiver"; do
  [ -e "$f" ] || { echo "missing $f (build orvprobe, java_classes and publish-receiver)" >&2; exit 1; }
done

work="$build/java-bench"
rm -rf "$work"
mkdir -p "$work/classes" "$work/home/etc" "$work/home/logs" "$work/home/lib"
home="$work/home"

# The empty natives: a library of their own, not part of the probe.
"${CXX:-c++}" -std=c++17 -O2 -Wall -Wextra -fPIC -shared -I"$root" -I"$jdk/include" -I"$jdk/include/linux" \
  -o "$work/libnoopnatives.so" "$root/bench/java/noop_natives.cpp"
"$javac_bin" -nowarn -encoding UTF-8 -cp "$build/java/classes" -d "$work/classes" "$root"/bench/java/*.java

cp "$root/etc/LogMessages" "$home/etc/LogMessages"
cat > "$home/etc/datacollector.properties" <<PROPS
# Short publishing periods so that the queues drain quickly between batches; a
# queue limit above the largest batch (two events per pair).
internal.probe.publishing.frequency=100
networkagent.publish.frequency=20
eventagent.pool.size=2
networkagent.pool.size=1
internal.probe.event.queue.size.limit=20000
internal.probe.stop.pause=2000
PROPS
echo 2 > "$home/etc/benchnode.benchserver.mod"

source "$(dirname "$0")/../tools/lib/receiver.sh"
trap stop_receiver EXIT

start_receiver "$build" "$work/port" --quiet --summary-file "$work/summary.txt" \
  --max-seconds 3600 > "$work/receiver.out" 2> "$work/receiver.err"
port=$receiver_port

"$java_bin" -Xms512m -Xmx512m -agentpath:"$build/liborvprobe.so" \
  -Dam.home="$home" -Dweblogic.Domain=benchnode -Dweblogic.Name=benchserver \
  -Dorvela.ps.host=127.0.0.1 -Dorvela.ps.port="$port" \
  -cp "$build/java/classes:$work/classes" "${BENCH_CLASS:-RecordingCostBench}" "$home" "$work/libnoopnatives.so" "$rounds" "$threads" \
  2> "$work/java.err" | tee "$work/java.out"

sleep 1
stop_receiver
receiver_pid=""

issued=$(sed -n 's/^probe pairs issued: //p' "$work/java.out")
starts=$(sed -n 's/^summary kind DC2PS_SERVLET_REQUEST_START_RECORD //p' "$work/summary.txt" | tail -n 1)
ends=$(sed -n 's/^summary kind DC2PS_SERVLET_REQUEST_END_RECORD //p' "$work/summary.txt" | tail -n 1)
sql_issued=$(sed -n 's/^probe SQL pairs issued: //p' "$work/java.out")
sql_starts=$(sed -n 's/^summary kind DC2PS_SQL_START_RECORD //p' "$work/summary.txt" | tail -n 1)
sql_ends=$(sed -n 's/^summary kind DC2PS_SQL_END_RECORD //p' "$work/summary.txt" | tail -n 1)
dropped=$(grep '^summary dropped' "$work/summary.txt" | tail -n 1 || true)
echo "received by the publish receiver: ${starts:-0} servlet start and ${ends:-0} end records of ${issued:-?} pairs"
if [ -n "${sql_issued:-}" ] && [ "${sql_issued}" != 0 ]; then
  echo "received by the publish receiver: ${sql_starts:-0} SQL start and ${sql_ends:-0} end records of ${sql_issued} SQL pairs"
fi
echo "${dropped:-summary dropped: (none reported)}"
if [ "${BENCH_CLASS:-}" = "DeliveryRateBench" ]; then
  echo "events delivered per second: $(( (${starts:-0} + ${ends:-0}) / rounds ))"
fi
sql_ok=1
if [ -n "${sql_issued:-}" ] && [ "${sql_issued}" != 0 ]; then
  [ "${sql_starts:-0}" = "$sql_issued" ] && [ "${sql_ends:-0}" = "$sql_issued" ] || sql_ok=0
fi
if [ "${starts:-0}" = "${issued:-x}" ] && [ "${ends:-0}" = "${issued:-x}" ] && [ "$sql_ok" = 1 ]; then
  echo "no pair was lost"
else
  echo "WARNING: records were dropped or lost (see $work)"
fi

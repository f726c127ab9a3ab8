#!/usr/bin/env bash
# Delivery at the probe's default settings: DefaultDeliveryBench in a JVM with the
# probe loaded through -agentpath, recording servlet pairs from 1, 2 and 8 threads
# at a fixed rate per thread, its stream going to a quiet publish-receiver on
# 127.0.0.1. For each thread count prints the events offered and delivered per
# second, the events reported dropped, those neither delivered nor reported, and
# the agents' CPU time per delivered event.
#
#   bench/run_delivery_benchmark.sh BUILD_DIR [SECONDS] [THREADS] [RATE]
#
# THREADS is a comma list (default 1,2,8); RATE is events per second per thread
# (default 12500, a servlet container serving about 25,000 requests/s from 8
# workers with two pairs per request; 0: as fast as the threads can record).
# BUILD_DIR needs liborvprobe.so, java/classes and tools/publish-receiver.
set -euo pipefail

build=$(cd "${1:?build dir}" && pwd)
seconds=${2:-10}
threads_list=${3:-1,2,8}
rate=${4:-12500}
root=$(cd "$(dirname "$0")/.." && pwd)

if [ -n "${JAVA_HOME:-}" ]; then
  jdk=$JAVA_HOME
else
  jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
fi

for f in "$build/liborvprobe.so" "$build/java/classes" "$build/tools/publish-receiver/publish-receiver"; do
  [ -e "$f" ] || { echo "missing $f (build orvprobe, java_classes and publish-receiver)" >&2; exit 1; }
done

work="$build/delivery-bench"
rm -rf "$work"
mkdir -p "$work/classes"
"$jdk/bin/javac" -nowarn -encoding UTF-8 -cp "$build/java/classes" -d "$work/classes" \
  "$root/bench/java/DefaultDeliveryBench.java"

source "$root/tools/lib/receiver.sh"
trap stop_receiver EXIT

printf '%-8s %12s %12s %10s %10s %14s\n' threads offered/s delivered/s reported lost "agent-cpu/ev"
for threads in ${threads_list//,/ }; do
  run="$work/t$threads"
  home="$run/home"
  mkdir -p "$home/etc" "$home/logs" "$home/lib"
  cp "$root/etc/LogMessages" "$home/etc/LogMessages"
  # Every publishing setting at its default; only the stop's pause is shortened.
  printf 'internal.probe.stop.pause=2000\n' > "$home/etc/datacollector.properties"
  echo 2 > "$home/etc/benchnode.benchserver.mod"

  start_receiver "$build" "$run/port" --quiet --summary-file "$run/summary.txt" \
    --max-seconds 3600 > "$run/receiver.out" 2> "$run/receiver.err"
  port=$receiver_port

  "$jdk/bin/java" -Xms512m -Xmx512m -agentpath:"$build/liborvprobe.so" \
    -Dam.home="$home" -Dweblogic.Domain=benchnode -Dweblogic.Name=benchserver \
    -Dorvela.ps.host=127.0.0.1 -Dorvela.ps.port="$port" \
    -cp "$build/java/classes:$work/classes" DefaultDeliveryBench "$home" "$seconds" "$threads" "$rate" \
    > "$run/java.out" 2> "$run/java.err"
  sleep 1
  stop_receiver
  receiver_pid=""

  issued=$(sed -n 's/^probe pairs issued: //p' "$run/java.out")
  offered=$(sed -n 's/^offered events per second: //p' "$run/java.out")
  cpu=$(sed -n 's/^agent cpu ns: //p' "$run/java.out")
  starts=$(sed -n 's/^summary kind DC2PS_SERVLET_REQUEST_START_RECORD //p' "$run/summary.txt" | tail -n 1)
  ends=$(sed -n 's/^summary kind DC2PS_SERVLET_REQUEST_END_RECORD //p' "$run/summary.txt" | tail -n 1)
  dropline=$(grep '^summary dropped' "$run/summary.txt" | tail -n 1 || true)
  reported=0
  for v in $(echo "$dropline" | grep -o '=[0-9]*' | tr -d '='); do reported=$((reported + v)); done
  delivered=$(( ${starts:-0} + ${ends:-0} ))
  lost=$(( 2 * ${issued:-0} - delivered - reported ))
  per_s=$(( delivered / seconds ))
  cpu_per=$([ "$delivered" -gt 0 ] && echo "$(( ${cpu:-0} / delivered )) ns" || echo "-")
  printf '%-8s %12s %12s %10s %10s %14s\n' "$threads" "${offered:-?}" "$per_s" "$reported" "$lost" "$cpu_per"
done

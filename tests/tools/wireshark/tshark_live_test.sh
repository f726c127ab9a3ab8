#!/usr/bin/env bash
# tshark with the generated dissector on a capture of a real probe run: the
# sample application under java -agentpath sends its stream to publish-receiver
# on 127.0.0.1 while dumpcap captures the port on the loopback interface. Every
# record tshark decodes must be the receiver's (same stream offsets and kinds,
# in the same order), every kind the receiver counted must have the same count,
# and no frame may hold a malformed record.
#
#   tshark_live_test.sh BUILD_DIR DISSECTOR_LUA [SECONDS]
# Exit 77 (skipped) when tshark or dumpcap is missing, when dumpcap may not
# capture on the loopback interface here, or when the capture lost packets.
set -euo pipefail

build=$(cd "${1:?build dir}" && pwd)
lua=${2:?dissector}
seconds=${3:-6}
root=$(cd "$(dirname "$0")/../../.." && pwd)
for tool in tshark dumpcap; do
  if ! command -v $tool > /dev/null; then
    echo "$tool is not installed (Debian package tshark): skipped"
    exit 77
  fi
done
[ -f "$lua" ] || { echo "no dissector at $lua"; exit 1; }
java_bin="${JAVA_HOME:+$JAVA_HOME/bin/}java"
if [ -z "${JAVA_HOME:-}" ]; then
  java_bin=$(dirname "$(readlink -f "$(command -v javac)")")/java
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orv-tshark-live.XXXXXX")
receiver_pid=""
dumpcap_pid=""
stop() {  # stop one of our own background processes, by its id
  local pid=$1
  if [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null; then
    kill -TERM "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  fi
}
status=1
cleanup() {
  stop "$dumpcap_pid"
  stop "$receiver_pid"
  if [ "$status" -eq 0 ] || [ "$status" -eq 77 ]; then rm -rf "$work"; else echo "files kept in $work"; fi
}
trap cleanup EXIT

home="$work/home"
mkdir -p "$home/etc" "$home/logs" "$home/lib"
cp "$root/etc/LogMessages" "$home/etc/LogMessages"
cat > "$home/etc/datacollector.properties" << 'PROPS'
internal.probe.publishing.frequency=500
networkagent.publish.frequency=100
eventagent.pool.size=2
networkagent.pool.size=1
PROPS
echo 2 > "$home/etc/capnode.capserver.mod"

"$build/tools/publish-receiver/publish-receiver" --out "$work/records.txt" --summary-file "$work/summary.txt" \
  --port-file "$work/port" --max-seconds $((seconds + 120)) 2> "$work/receiver.err" &
receiver_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
[ -s "$work/port" ] || { echo "publish-receiver did not start:"; cat "$work/receiver.err"; exit 1; }
port=$(cat "$work/port")

# dumpcap says "Capturing on" a little before it captures: send UDP datagrams
# to the port (nothing listens for UDP; the dissector ignores them) until it
# counts one, so the probe's connection is captured from its first byte.
dumpcap -i lo -f "port $port" -B 64 -w "$work/capture.pcapng" 2> "$work/dumpcap.err" &
dumpcap_pid=$!
for _ in $(seq 1 100); do
  grep -q "Packets: [1-9]" "$work/dumpcap.err" 2> /dev/null && break
  kill -0 "$dumpcap_pid" 2> /dev/null || break
  if grep -q "Capturing on" "$work/dumpcap.err" 2> /dev/null; then
    echo sync 2> /dev/null > "/dev/udp/127.0.0.1/$port" || true
  fi
  sleep 0.1
done
if ! grep -q "Packets: [1-9]" "$work/dumpcap.err"; then
  echo "dumpcap cannot capture on the loopback interface here: skipped"
  tr '\r' '\n' < "$work/dumpcap.err" | sed 's/^/  dumpcap: /'
  status=77
  exit 77
fi

echo "probe run: ${seconds}s of the sample application, its stream to 127.0.0.1:$port"
set +e
timeout $((seconds + 90)) "$java_bin" -agentpath:"$build/liborvprobe.so" \
  -Dam.home="$home" -Dweblogic.Domain=capnode -Dweblogic.Name=capserver \
  -Dorvela.ps.host=127.0.0.1 -Dorvela.ps.port="$port" \
  -cp "$build/java/classes" orvdemo.DemoApp "$home" "$seconds" 2 > "$work/java.out" 2>&1
rc=$?
set -e
if [ $rc -ne 0 ]; then
  echo "the sample application failed (exit $rc):"
  tail -n 20 "$work/java.out"
  exit 1
fi
sleep 1
stop "$receiver_pid"
receiver_pid=""
sleep 1
stop "$dumpcap_pid"
dumpcap_pid=""
dropped=$(sed -n "s|.*received/dropped on interface .*: [0-9]*/\([0-9]*\) .*|\1|p" "$work/dumpcap.err")
if [ "${dropped:-0}" != 0 ]; then
  echo "the capture lost packets, so it cannot be compared: skipped"
  cat "$work/dumpcap.err"
  status=77
  exit 77
fi

if ! tshark -n -r "$work/capture.pcapng" -Y "tcp.flags.syn == 1 && tcp.dstport == $port" 2> /dev/null | grep -q .; then
  echo "the capture misses the start of the probe's connection (dumpcap started late): skipped"
  status=77
  exit 77
fi

# The receiver: one "OFFSET KIND" line per record, and its count per kind.
grep -E '^conn=[0-9]+ off=' "$work/records.txt" | awk '{ sub("off=", "", $2); print $2, $6 }' > "$work/receiver.txt"
sed -n 's/^summary kind \([^ ]*\) \([0-9]*\)$/\1 \2/p' "$work/summary.txt" | sort > "$work/receiver-kinds.txt"
connections=$(grep -c ' opened from ' "$work/records.txt" || true)
errors=$(sed -n 's/.* errors=\([0-9]*\).*/\1/p' "$work/summary.txt" | tail -n 1)
if [ "$connections" != 1 ] || [ "${errors:-1}" != 0 ]; then
  echo "expected one connection decoded without errors; the receiver says:"
  head -n 1 "$work/summary.txt"
  exit 1
fi

# tshark: the same, in two passes (as Wireshark reads a file) and in one.
status=0
for passes in -2 ""; do
  tshark $passes -n -r "$work/capture.pcapng" -X lua_script:"$lua" -d tcp.port==$port,orvprobe \
      -T fields -e orvprobe.offset -e orvprobe.kind 2> "$work/tshark.err" |
    awk -F'\t' '$1 != "" { n = split($1, o, ","); split($2, k, ","); for (i = 1; i <= n; i++) print o[i], k[i] }' \
    > "$work/tshark.txt"
  awk '{ n[$2]++ } END { for (k in n) print k, n[k] }' "$work/tshark.txt" | sort > "$work/tshark-kinds.txt"
  what="tshark ${passes:-(one pass)}"
  if grep -v 'Running as user' "$work/tshark.err" | grep -q .; then
    echo "FAIL: $what wrote to standard error:"
    head -n 20 "$work/tshark.err"
    status=1
  fi
  if ! diff -u "$work/receiver-kinds.txt" "$work/tshark-kinds.txt" > "$work/kinds.diff"; then
    echo "FAIL: records per kind differ (receiver -, $what +):"
    cat "$work/kinds.diff"
    status=1
  fi
  if ! cmp -s "$work/receiver.txt" "$work/tshark.txt"; then
    echo "FAIL: $what reads other records than the receiver (first difference, receiver -, tshark +):"
    diff -u "$work/receiver.txt" "$work/tshark.txt" | sed -n '3,20p'
    status=1
  fi
done
# The documented one row per record: the thread and SQL text of every SQL
# start, as the receiver read them.
if command -v jq > /dev/null; then
  . "$root/tests/tools/wireshark/sql_rows.sh"
  grep -E '^conn=[0-9]+ off=.* DC2PS_SQL_START_RECORD ' "$work/records.txt" |
    sed -E 's/.* thread=([^ ]*) .* sql="(.*)"$/\1\t\2/' > "$work/receiver-sql.txt"
  sql_rows "$work/capture.pcapng" "$port" "$lua" 2> /dev/null > "$work/tshark-sql.txt" || true
  if [ ! -s "$work/receiver-sql.txt" ] || ! cmp -s "$work/receiver-sql.txt" "$work/tshark-sql.txt"; then
    echo "FAIL: one row per SQL start: the receiver has $(wc -l < "$work/receiver-sql.txt"), tshark and jq give $(wc -l < "$work/tshark-sql.txt") (receiver -, tshark +):"
    diff -u "$work/receiver-sql.txt" "$work/tshark-sql.txt" | sed -n '3,12p'
    status=1
  fi
else
  echo "jq is not installed: the one-row-per-record example is not checked"
fi
bad=$(tshark -2 -n -r "$work/capture.pcapng" -X lua_script:"$lua" -d tcp.port==$port,orvprobe \
        -Y 'orvprobe.bad_record || _ws.malformed || _ws.expert.severity == "Error"' 2> /dev/null | wc -l)
if [ "$bad" -ne 0 ]; then
  echo "FAIL: $bad frames with a malformed record or an error"
  status=1
fi
echo "receiver and tshark: $(wc -l < "$work/receiver.txt") records of $(wc -l < "$work/receiver-kinds.txt") kinds"
sed 's/^/  /' "$work/receiver-kinds.txt"
exit $status

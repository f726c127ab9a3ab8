#!/usr/bin/env bash
# tshark with the generated dissector on a capture of every record layout cut
# into small TCP segments (dissector_capture_fixture): the records it finds,
# their stream offsets and kinds, must be the publish receiver's, in one pass
# and in two passes (the way Wireshark re-reads a packet you click), with no
# malformed record; on a damaged copy it must report the fault where the
# receiver does; and on copies that start inside the stream it must pick the
# stream up at a packet header.
#
#   tshark_fixture_test.sh FIXTURE_PROGRAM DISSECTOR_LUA
# Exit 77 (skipped) when tshark is not installed.
set -euo pipefail

fixture=${1:?fixture program}
lua=${2:?dissector}
if ! command -v tshark > /dev/null; then
  echo "tshark is not installed (Debian package tshark): skipped"
  exit 77
fi
[ -f "$lua" ] || { echo "no dissector at $lua"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
port=4445
status=0

# One "OFFSET KIND" line per record tshark decodes (fields of one frame are comma-separated).
decode_as=(-d "tcp.port==$port,orvprobe")
records() {
  tshark "$@" -n -r "$pcap" -X lua_script:"$lua" "${decode_as[@]}" \
      -T fields -e orvprobe.offset -e orvprobe.kind 2> "$work/tshark.err" |
    awk -F'\t' '$1 != "" { n = split($1, o, ","); split($2, k, ","); for (i = 1; i <= n; i++) print o[i], k[i] }'
  if grep -v 'Running as user' "$work/tshark.err" | grep -q .; then
    echo "tshark wrote to standard error:"
    cat "$work/tshark.err"
    return 1
  fi
}

pcap="$work/fixture.pcap"
"$fixture" "$pcap" "$work/expected.txt" $port
for passes in "" "-2"; do
  records $passes > "$work/got.txt"
  if ! diff -u "$work/expected.txt" "$work/got.txt" > "$work/diff.txt"; then
    echo "FAIL: tshark ${passes:-(one pass)} reads other records than the receiver:"
    head -n 40 "$work/diff.txt"
    status=1
  fi
done
bad=$(tshark -2 -n -r "$pcap" -X lua_script:"$lua" -d tcp.port==$port,orvprobe \
        -Y 'orvprobe.bad_record || _ws.malformed || _ws.expert.severity == "Error"' 2> /dev/null | wc -l)
if [ "$bad" -ne 0 ]; then
  echo "FAIL: $bad frames with a malformed record or an error"
  status=1
fi
# Without naming the port: the init record opening the connection is enough.
decode_as=()
records > "$work/got.txt"
if ! cmp -s "$work/expected.txt" "$work/got.txt"; then
  echo "FAIL: without -d, tshark reads $(wc -l < "$work/got.txt") records, not the receiver's $(wc -l < "$work/expected.txt")"
  status=1
fi
decode_as=(-d "tcp.port==$port,orvprobe")
echo "fixture: $(wc -l < "$work/expected.txt") records, every one read as the receiver reads it"

# The documented one row per record: one line for every SQL start, those with
# their texts left out too.
if command -v jq > /dev/null; then
  . "$(dirname "$0")/sql_rows.sh"
  want=$(grep -c ' DC2PS_SQL_START_RECORD$' "$work/expected.txt" || true)
  got=$(sql_rows "$pcap" $port "$lua" 2> /dev/null | wc -l)
  if [ "$want" -lt 2 ] || [ "$got" != "$want" ]; then
    echo "FAIL: one row per SQL start: the receiver reads $want, tshark and jq give $got rows"
    status=1
  fi
else
  echo "jq is not installed: the one-row-per-record example is not checked"
fi

# Captures that start inside the stream (the first 19, 32, 40 frames cut off):
# from the first packet header on, the records must be the last ones the
# receiver reads, in one and in two passes, with no record reported bad.
if command -v editcap > /dev/null; then
  awk '{ print $2 }' "$work/expected.txt" > "$work/expected-kinds.txt"
  full="$work/fixture.pcap"
  for first in 20 33 41; do
    pcap="$work/from-$first.pcap"
    editcap -r "$full" "$pcap" "$first-100000"
    for passes in "" "-2"; do
      # No offsets here: the stream's start is not in the capture.
      tshark $passes -n -r "$pcap" -X lua_script:"$lua" -d tcp.port==$port,orvprobe -T fields -e orvprobe.kind \
          2> /dev/null | tr ',' '\n' | grep . > "$work/got.txt" || true
      n=$(wc -l < "$work/got.txt")
      if [ "$n" -lt 10 ] || ! tail -n "$n" "$work/expected-kinds.txt" | cmp -s - "$work/got.txt"; then
        echo "FAIL: from frame $first, tshark ${passes:-(one pass)} reads $n records that are not the receiver's last ones"
        status=1
      fi
      [ -n "$passes" ] || cp "$work/got.txt" "$work/one-pass.txt"
    done
    if ! cmp -s "$work/one-pass.txt" "$work/got.txt"; then
      echo "FAIL: from frame $first, tshark reads $(wc -l < "$work/one-pass.txt") records in one pass, $n in two"
      status=1
    fi
    bad=$(tshark -2 -n -r "$pcap" -X lua_script:"$lua" -d tcp.port==$port,orvprobe \
            -Y 'orvprobe.bad_record || _ws.malformed || _ws.expert.severity == "Error"' 2> /dev/null | wc -l)
    if [ "$bad" -ne 0 ]; then
      echo "FAIL: from frame $first, $bad frames with a malformed record or an error"
      status=1
    fi
  done
  pcap="$full"
fi

# The damaged copy: the same records up to the fault, and the fault where the receiver finds it.
pcap="$work/damaged.pcap"
"$fixture" "$pcap" "$work/expected-damaged.txt" $port corrupt
grep -v '^ERROR' "$work/expected-damaged.txt" > "$work/expected.txt"
error_at=$(sed -n 's/^ERROR //p' "$work/expected-damaged.txt")
records > "$work/got.txt"
if ! diff -u "$work/expected.txt" "$work/got.txt" > "$work/diff.txt"; then
  echo "FAIL: before the fault, tshark reads other records than the receiver:"
  head -n 40 "$work/diff.txt"
  status=1
fi
tshark -n -r "$pcap" -X lua_script:"$lua" -d tcp.port==$port,orvprobe -Y orvprobe.bad_record \
    -T fields -e _ws.expert.message 2> /dev/null | grep -o 'stream offset [0-9]*' > "$work/faults.txt" || true
if [ "$(cat "$work/faults.txt")" != "stream offset $error_at" ]; then
  echo "FAIL: expected one fault at stream offset $error_at, tshark reports: $(tr '\n' ';' < "$work/faults.txt")"
  status=1
fi
exit $status

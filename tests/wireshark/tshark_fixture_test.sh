#!/usr/bin/env bash
# tshark with the generated dissector on a capture of every record layout cut
# into small TCP segments (dissector_capture_fixture): the records it finds,
# their stream offsets and kinds, must be the publish receiver's, in one pass
# and in two passes (the way Wireshark re-reads a packet you click), with no
# malformed record; on a damaged copy it must report the fault where the
# receiver does.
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
records() {
  tshark "$@" -n -r "$pcap" -X lua_script:"$lua" -d tcp.port==$port,orvprobe \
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
echo "fixture: $(wc -l < "$work/expected.txt") records, every one read as the receiver reads it"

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

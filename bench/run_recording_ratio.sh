#!/usr/bin/env bash
# The servlet pair's cost against its four clock reads, as medians over several
# short runs, each build in turn, so that a slow spell of a shared machine falls on
# every build alike rather than on one:
#
#   bench/run_recording_ratio.sh ROUNDS THREADS BUILD_DIR [BUILD_DIR...]
#
# Prints per build the median ratio (pair / four clock reads), the median excess
# over the reads in ns, the median of the probe's own work with the clocks
# answered in user space (BM_ServletStartFinishOwnWork), and the natives' floor
# (BM_NativesFloor: the texts read through JNI and the four clocks in the natives'
# order, nothing recorded) against the reads, the pair against that floor, and
# the floor's own work (BM_NativesFloorOwnWork), so that own work less the
# floor's is what recording costs warm; and the bare ring (BM_MinimalRecording:
# the floor with its texts and clocks kept in a ring of the thread's own, a lower
# bound for any recording) against the reads; and the log (BM_LogRecording: the
# best case of a per-thread log read in place by the agents, the recording ladder's
# log rung) against the reads.
set -euo pipefail
rounds=${1:?rounds}
threads=${2:?threads}
shift 2
[ $# -gt 0 ] || { echo "usage: $0 ROUNDS THREADS BUILD_DIR..." >&2; exit 2; }
for ((i = 0; i < rounds; i++)); do
  for b in "$@"; do
    "$b/bench/recording_benchmark" \
      --benchmark_filter="(ServletStartFinish|ServletStartFinishOwnWork|ClockFloor|NativesFloor|NativesFloorOwnWork|MinimalRecording|LogRecording)/real_time/threads:$threads\$" \
      --benchmark_min_time=0.3 2>/dev/null |
      awk -v b="$b" '/^BM_ServletStartFinish\//{s=$2} /^BM_ServletStartFinishOwnWork/{w=$2} /^BM_ClockFloor/{c=$2}
        /^BM_NativesFloor\//{f=$2} /^BM_NativesFloorOwnWork/{o=$2} /^BM_MinimalRecording\//{m=$2} /^BM_LogRecording\//{l=$2}
        END{ if (c > 0 && f > 0) printf "%s %.4f %d %d %.4f %.4f %d %.4f %.4f\n", b, s / c, s - c, w, f / c, s / f, o, m / c, l / c }'
  done
done | python3 -c '
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in sys.stdin:
    b, r, excess, own, floor, overFloor, floorOwn, ring, log = line.split()
    rows[b].append((float(r), int(excess), int(own), float(floor), float(overFloor), int(floorOwn), float(ring),
                    float(log)))
for b, v in rows.items():
    med = lambda k: statistics.median(x[k] for x in v)
    print("%s: ratio %.3f (min %.3f, max %.3f), %d ns above the reads, own work %d ns; "
          "natives floor %.3f of the reads (min %.3f, max %.3f), pair %.3f of the floor, floor own work %d ns; "
          "bare ring %.3f of the reads (min %.3f, max %.3f); log %.3f of the reads (min %.3f, max %.3f) (%d runs)" %
          (b, med(0), min(x[0] for x in v), max(x[0] for x in v), med(1), med(2), med(3), min(x[3] for x in v),
           max(x[3] for x in v), med(4), med(5), med(6), min(x[6] for x in v), max(x[6] for x in v),
           med(7), min(x[7] for x in v), max(x[7] for x in v), len(v)))
'

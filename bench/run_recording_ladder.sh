#!/usr/bin/env bash
# The recording ladder (BM_RecordingLadder in recording_benchmark) run several
# times, with the median of each rung over the runs:
#
#   bench/run_recording_ladder.sh RUNS BUILD_DIR
#
# Per thread count, each rung's time against the four clock reads (the pair's
# target is measured the same way) and its warm own work in ns per pair; the step
# from one rung to the next is what that part of the recording costs.
set -euo pipefail
runs=${1:?runs}
build=${2:?build dir}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The probe logs to standard output: the figures go to files of their own.
for ((i = 0; i < runs; i++)); do
  "$build/bench/recording_benchmark" --benchmark_filter='RecordingLadder' \
    --benchmark_out="$out/$i.json" --benchmark_out_format=json >/dev/null 2>&1
done
python3 - "$out"/*.json <<'PY'
import collections, json, statistics, sys
rungs = ["floor", "ring", "admission", "log", "texts", "events", "pair"]
# Each rung adds a part to the one it builds on; log is a branch from admission.
parent = {"admission": "ring", "log": "admission", "texts": "admission", "events": "texts", "pair": "events"}
rows = collections.defaultdict(list)
for path in sys.argv[1:]:
    with open(path) as f:
        doc = json.load(f)
    for b in doc["benchmarks"]:
        rows[b["threads"]].append(b)
for threads, v in sorted(rows.items()):
    print("%d thread(s), %d runs:" % (threads, len(v)))
    ratios = {}
    for r in rungs:
        ratio = ratios[r] = statistics.median(x[r] for x in v)
        warm = statistics.median(x[r + "_warm_ns"] for x in v)
        step = "  (+%.1f %% over %s)" % (100 * (ratio - ratios[parent[r]]), parent[r]) if r in parent else ""
        print("  %-10s %.3f of the reads (min %.3f, max %.3f), warm %3.0f ns%s" %
              (r, ratio, min(x[r] for x in v), max(x[r] for x in v), warm, step))
PY

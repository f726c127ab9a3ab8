# Shared by the demo scripts (sourced): where a run's files go, and the console
# summary of what the receiver decoded.
#
#   demo_new_run TOP
#     makes TOP/runs/<yyyymmdd-hhmmss>/ (a suffix when that exists), points the
#     symbolic link TOP/latest at it, removes the oldest runs beyond
#     DEMO_KEEP_RUNS (runs, 1 to 1000, default 5), and sets demo_run to the new directory.
#   demo_print_summary WORK VERBOSE
#     prints WORK/report.txt (publish-receiver --report-text) and WORK/summary.txt
#     (--summary-file --summary-table) for a person: the request totals, the
#     dropped events, the top requests and SQL texts, one line on the stream;
#     with VERBOSE=1 also the calls by kind and the records per kind and per
#     thread handle. Dropped-event counts appear once (the report's line).

demo_run=""

demo_new_run() {
  local top=$1 stamp keep=${DEMO_KEEP_RUNS:-5}
  if ! [[ "$keep" =~ ^[0-9]{1,4}$ ]] || [ "$keep" -lt 1 ] || [ "$keep" -gt 1000 ]; then
    echo "demo: DEMO_KEEP_RUNS=$keep is not a number of runs from 1 to 1000; keeping the default, 5"
    keep=5
  fi
  # A directory from before runs were kept (one run's files directly in TOP)
  # becomes a run of its own, named by its time.
  if [ -d "$top/home" ]; then
    stamp=$(date -r "$top/home" +%Y%m%d-%H%M%S)
    mkdir -p "$top/runs/$stamp"
    find "$top" -mindepth 1 -maxdepth 1 ! -name runs ! -name latest -exec mv -t "$top/runs/$stamp" {} +
    echo "demo: the previous run's files moved to $top/runs/$stamp"
  fi
  stamp=$(date +%Y%m%d-%H%M%S)
  demo_run="$top/runs/$stamp"
  local n=1
  while [ -e "$demo_run" ]; do
    n=$((n + 1))
    demo_run="$top/runs/$stamp-$n"
  done
  mkdir -p "$demo_run"
  ln -sfn "runs/$(basename "$demo_run")" "$top/latest"
  # Run names sort by time; the newest $keep stay (this one among them).
  local old removed=0
  while IFS= read -r old; do
    [ -n "$old" ] || continue
    rm -rf "$top/runs/$old"
    removed=$((removed + 1))
  done < <(ls -1 "$top/runs" | LC_ALL=C sort | head -n -"$keep")
  if [ $removed -gt 0 ]; then
    echo "demo: removed $removed older run(s) from $top/runs (the newest $keep are kept; DEMO_KEEP_RUNS changes that)"
  fi
  return 0
}

# Blocks of the report text are separated by blank lines; each starts with its
# title. An empty table ("top 0 of 0") is left out.
_demo_report_block() {
  awk -v want="$2" 'BEGIN { RS = ""; ORS = "\n\n" } index($0, want) == 1 && !index($0, "(top 0 of 0)") { print }' "$1"
}

demo_print_summary() {
  local work=$1 verbose=${2:-0}
  local report="$work/report.txt" summary="$work/summary.txt"
  if [ ! -s "$report" ]; then
    # No request report (the receiver ended early): the whole summary, if any.
    [ -f "$summary" ] && cat "$summary"
    return 0
  fi
  _demo_report_block "$report" "request report:"
  _demo_report_block "$report" "dropped events:"
  _demo_report_block "$report" "requests by total time"
  _demo_report_block "$report" "SQL by total time"
  if [ "$verbose" = 1 ]; then
    _demo_report_block "$report" "calls by kind"
    if [ -f "$summary" ]; then
      _demo_report_block "$summary" "records per kind"
      _demo_report_block "$summary" "records per thread handle"
    fi
  fi
  if [ -f "$summary" ]; then
    awk '$1 == "connections" { c = $2 } $1 == "bytes" { b = $2 } /^records \(event records\)/ { r = $4 }
         /^stream errors/ { e = $3 }
         END { printf "stream: %s connection(s), %s bytes, %s records, %s stream errors\n", c, b, r, e }' "$summary"
  fi
  [ "$verbose" = 1 ] || echo "(records per kind and per thread handle: add --verbose, or see $summary)"
}

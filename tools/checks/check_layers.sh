#!/usr/bin/env bash
# Checks that the library's components include only what lies below them.
# The components, lowest first; a file may include its own folder and any folder
# to its left:
#
#   platform  <-  base  <-  diag  <-  events  <-  instrument  <-  publish  <-  core
#
# platform/ is the only code that knows JVMTI; base/ holds logging, settings, locks
# and containers and learns the probe's names as parameters; core/ starts and
# stops everything. An include of a folder to the right is an error unless the
# exact pair "file include" is listed in ALLOWED below.
# usage: check_layers.sh [SOURCE_ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
layers=(platform base diag events instrument publish core)

# Upward includes that exist today, each to be removed rather than added to.
# platform/ and base/ have none and get none.
ALLOWED="
# diag: the heap and thread dumps are started by, and report to, the probe manager;
# the thread dump names classes and methods from the instrument tables.
diag/heap_dump.cpp core/event_dispatcher.h
diag/heap_dump.cpp core/probe_mgr.h
diag/thread_dump.cpp core/probe_mgr.h
diag/thread_dump.cpp core/probe_system.h
diag/thread_dump.cpp events/thread_mgr.h
diag/thread_dump.cpp instrument/class_table.h
diag/thread_dump.cpp instrument/method_table.h
# events: recording reads method switches and settings from core/, class and
# method names from instrument/, and hands records to the publish queues.
events/class_event.cpp instrument/class_table.h
events/event.cpp publish/wire_buffer.h
events/event_utils.cpp core/method_switches.h
events/event_utils.cpp core/probe_mgr.h
events/event_utils.cpp instrument/method_table.h
events/event_utils.cpp publish/evt_agent_mgr.h
events/event_utils.cpp publish/wire_buffer.h
events/gps_token_utils.cpp core/command_line.h
events/gps_token_utils.cpp core/probe_mgr.h
events/memory_monitor.cpp core/probe_mgr.h
events/memory_monitor.cpp publish/network_agent_mgr.h
events/request_natives.cpp core/probe_mgr.h
events/request_natives.cpp publish/wire_buffer.h
# instrument: the class filter and method switches live in core/.
instrument/class_load_hook.cpp core/probe_mgr.h
instrument/class_table.cpp core/class_filter.h
instrument/class_table.cpp core/method_switches.h
instrument/method_level_module.cpp core/class_filter.h
instrument/method_table.cpp core/method_switches.h
# publish: agent start-up and the protocol header read the probe manager.
publish/event_agent.cpp core/probe_system.h
publish/evt_agent_mgr.cpp core/probe_mgr.h
publish/network_agent_mgr.cpp core/probe_mgr.h
publish/protocol_visitor.cpp core/probe_mgr.h
"

rank() {
  local i
  for i in "${!layers[@]}"; do
    [[ ${layers[$i]} == "$1" ]] && { echo "$i"; return; }
  done
  echo -1
}

allowed=$(printf '%s\n' "$ALLOWED" | grep -v '^#' | grep -v '^$' | sort -u)
found=""
fail=0
for comp in "${layers[@]}"; do
  own=$(rank "$comp")
  [[ -d "$root/$comp" ]] || continue
  while IFS= read -r f; do
    rel=${f#"$root"/}
    while IFS= read -r inc; do
      target=${inc%%/*}
      r=$(rank "$target")
      (( r > own )) || continue
      pair="$rel $inc"
      found+="$pair"$'\n'
      if ! grep -qxF "$pair" <<<"$allowed"; then
        echo "upward include: $rel includes $inc ($comp is below $target)"
        fail=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\/[^"]*\)".*/\1/p' "$f")
  done < <(find "$root/$comp" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
done

# Entries no longer needed are reported so the list only shrinks.
while IFS= read -r pair; do
  [[ -n $pair ]] || continue
  grep -qxF "$pair" <<<"$found" || echo "note: allow-list entry no longer used: $pair"
done <<<"$allowed"

if (( fail )); then
  echo "layer check FAILED (order: ${layers[*]})"
  exit 1
fi
echo "layer check passed (order: ${layers[*]})"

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
# usage: check_layers.sh [SOURCE_ROOT]   (or --self-test: the check on a small tree)
set -euo pipefail
layers=(platform base diag events instrument publish core)

if [[ ${1:-} == --self-test ]]; then
  t=$(mktemp -d)
  trap 'rm -rf "$t"' EXIT
  mkdir -p "$t/base" "$t/core" "$t/publish"
  printf '#include "base/a.h"\n#include "platform/p.h"\n' >"$t/base/a.cpp"
  printf '#include "base/a.h"\n#include "publish/q.h"\n' >"$t/core/c.cpp"
  bash "$0" "$t" >"$t/clean.out" || { echo "self-test: a downward-only tree was refused"; cat "$t/clean.out"; exit 1; }
  printf '  #  include "core/c.h"  // upward\n' >>"$t/base/a.cpp"
  printf '#include "core/c.h"\n' >"$t/publish/q.h"
  if bash "$0" "$t" >"$t/bad.out"; then echo "self-test: upward includes passed"; exit 1; fi
  for want in "base/a.cpp includes core/c.h" "publish/q.h includes core/c.h"; do
    grep -qF "upward include: $want" "$t/bad.out" || { echo "self-test: not reported: $want"; cat "$t/bad.out"; exit 1; }
  done
  echo "layer check self-test passed"
  exit 0
fi
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}

# Upward includes that may stay, as "file include" pairs, each with its reason in
# a comment above it. There are none: what a lower layer needs from a higher one
# reaches it as a parameter or through a hook the higher layer installs. The
# build also links every component with only the ones below it (CMakeLists.txt),
# so an upward call fails there even without an include.
ALLOWED="
"

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

allowed=$(printf '%s\n' "$ALLOWED" | { grep -v -e '^#' -e '^$' || true; } | sort -u)
declare -A allowedSet
while IFS= read -r pair; do [[ -z $pair ]] || allowedSet[$pair]=1; done <<<"$allowed"
found=""
fail=0
for comp in "${layers[@]}"; do
  own=${rank[$comp]}
  [[ -d "$root/$comp" ]] || continue
  while IFS= read -r f; do
    rel=${f#"$root"/}
    while IFS= read -r inc; do
      target=${inc%%/*}
      r=${rank[$target]:--1}
      (( r > own )) || continue
      pair="$rel $inc"
      found+="$pair"$'\n'
      if [[ -z ${allowedSet[$pair]:-} ]]; then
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

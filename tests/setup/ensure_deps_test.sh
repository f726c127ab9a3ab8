#!/usr/bin/env bash
# tools/setup/ensure_deps.sh against stand-ins: dpkg-query answers from a list of
# installed packages, apt-get records its calls (and "installs" what it is asked
# for), id reports root or not. Checks that only missing packages are installed,
# with one update first, that a non-root run prints the one install line and
# stops, and that nothing happens when everything is there.
set -u
script=${1:?ensure_deps.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cat > "$work/bin/dpkg-query" <<'STUB'
#!/bin/bash
# dpkg-query -W -f='${Status}' PACKAGE
pkg=${!#}
grep -qx "$pkg" "$STUB_DIR/installed" && printf 'install ok installed' && exit 0
exit 1
STUB
cat > "$work/bin/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get $*" >> "$STUB_DIR/calls"
if [ "$1" = install ]; then
  for a in "$@"; do case "$a" in -*|install) ;; *) echo "$a" >> "$STUB_DIR/installed" ;; esac; done
fi
STUB
cat > "$work/bin/id" <<'STUB'
#!/bin/bash
echo "$STUB_UID"
STUB
chmod +x "$work/bin"/*
export STUB_DIR=$work PATH="$work/bin:$PATH"

failures=0
check() {  # check <what> <expected> <actual>
  if [ "$2" == "$3" ]; then echo "ok: $1"; else echo "FAIL: $1"; echo "  expected: $2"; echo "  actual:   $3"; failures=$((failures + 1)); fi
}
all_build="make cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev openjdk-17-jdk-headless"

# case <name> <uid> <installed packages> <groups> -> exit code, output, apt-get calls
run() {
  local uid=$1 installed=$2
  shift 2
  printf '%s\n' $installed > "$work/installed"
  : > "$work/calls"
  STUB_UID=$uid bash "$script" "$@" > "$work/out" 2>&1
  echo $? > "$work/rc"
}

run 0 "$all_build" build
check "everything present: nothing to do" "0||" "$(cat "$work/rc")|$(cat "$work/out")|$(cat "$work/calls")"

run 0 "make cmake g++ libgtest-dev libgmock-dev libbenchmark-dev" demo
check "root: one update, then only the missing packages" \
  "0|apt-get update -qq,apt-get install -y -qq --no-install-recommends ninja-build openjdk-17-jdk-headless," \
  "$(cat "$work/rc")|$(tr '\n' ',' < "$work/calls")"

run 1000 "make cmake g++ libgtest-dev libgmock-dev libbenchmark-dev openjdk-17-jdk-headless" build fuzz
check "not root: the one install line, nothing run" \
  "1|ensure_deps: missing packages; as root run:|  apt-get install -y --no-install-recommends ninja-build clang clang-14 libclang-rt-14-dev|" \
  "$(cat "$work/rc")|$(tr '\n' '|' < "$work/out")$(cat "$work/calls")"

run 0 "$all_build" test
check "the test group adds the servlet container, ab, tshark, jq, chromium, python3" \
  "apt-get install -y -qq --no-install-recommends tomcat10-common libtomcat10-java apache2-utils tshark jq chromium python3" \
  "$(grep install "$work/calls")"

run 0 "" nonsense
check "an unknown group is refused" "2" "$(cat "$work/rc")"

ORV_SKIP_DEPS=1 run 1000 "" test
check "ORV_SKIP_DEPS=1 skips the check" "0|" "$(cat "$work/rc")|$(cat "$work/out")"

echo "$((6 - failures)) passed, $failures failed"
[ $failures -eq 0 ]

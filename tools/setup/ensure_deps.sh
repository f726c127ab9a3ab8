#!/usr/bin/env bash
# Installs the Debian packages a command of this project needs, when any is missing.
#
#   tools/setup/ensure_deps.sh GROUP...
#
# Groups:
#   build  compile the library, its tests and tools (make, cmake, ninja, g++, GoogleTest,
#          Google Benchmark, OpenJDK 17)
#   test   everything `make test` runs: build, plus Tomcat 10 and ab for the servlet
#          container test, tshark (and jq for its one-row-per-record example) for the
#          stream dissector test, chromium for the
#          receiver report's page test, python3 for the scripts that use it
#   demo   `make demo`: build
#   tomcat `make demo-tomcat`: build, plus Tomcat 10 and ab
#   fuzz   `make fuzz`: clang 14 with its sanitizer and libFuzzer runtimes
#
# As root the missing packages are installed (one `apt-get update`, then one
# non-interactive install); otherwise the one install command to run is printed
# and the script exits with 1. Nothing is installed when everything is present.
# ORV_SKIP_DEPS=1 skips the check (e.g. on a machine managed some other way).
set -euo pipefail

[ "${ORV_SKIP_DEPS:-0}" = 1 ] && exit 0

build_pkgs=(make cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev openjdk-17-jdk-headless)
# tomcat10-common has catalina.sh and the jars without the system service
# (the tomcat10 package would install and start one).
tomcat_pkgs=(tomcat10-common libtomcat10-java apache2-utils)
test_pkgs=("${build_pkgs[@]}" "${tomcat_pkgs[@]}" tshark jq chromium python3)
fuzz_pkgs=(clang clang-14 libclang-rt-14-dev)

want=()
for group in "${@:-build}"; do
  case "$group" in
    build|demo) want+=("${build_pkgs[@]}") ;;
    test) want+=("${test_pkgs[@]}") ;;
    tomcat) want+=("${build_pkgs[@]}" "${tomcat_pkgs[@]}") ;;
    fuzz) want+=("${fuzz_pkgs[@]}") ;;
    *) echo "ensure_deps: unknown group '$group' (build, test, demo, tomcat, fuzz)" >&2; exit 2 ;;
  esac
done

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

missing=()
for p in "${want[@]}"; do
  case " ${missing[*]:-} " in *" $p "*) continue ;; esac
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  echo "ensure_deps: this is not a Debian system; install the equivalents of: ${missing[*]}" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "ensure_deps: missing packages; as root run:" >&2
  echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "ensure_deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
for p in "${missing[@]}"; do
  if ! installed "$p"; then
    echo "ensure_deps: $p did not install" >&2
    exit 1
  fi
done

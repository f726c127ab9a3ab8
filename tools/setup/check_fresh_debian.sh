#!/usr/bin/env bash
# Proves that the README's commands set everything up on a bare Debian 12: builds a
# minimal bookworm (debootstrap --variant=minbase) with only git and make added,
# clones this repository into it and runs `make demo` there as root, so that
# tools/setup/ensure_deps.sh has to install every other package itself.
#
#   sudo tools/setup/check_fresh_debian.sh [--test] [--keep] [--no-cache] [--dir DIR] [--rev REV]
#
#   --test      also run `make test` (long: Tomcat, tshark, chromium and every test)
#   --keep      leave the chroot in place afterwards (it is removed otherwise)
#   --no-cache  download every package again; by default the base system's packages
#               and those ensure_deps.sh installs are kept in CACHE_DIR between runs
#               (only the downloads: each run installs into a new system)
#   --dir DIR   where the chroot goes (default /var/tmp/orv-fresh-debian)
#   --rev REV   the commit to check (default HEAD; uncommitted changes are not seen)
#
# Needs root, about 3 GB of disk and the Debian mirror (MIRROR, default
# http://deb.debian.org/debian). debootstrap is installed with apt-get if absent.
# CACHE_DIR defaults to /var/cache/orv-fresh-debian. JOBS is passed on to make.
# The mounts are undone on every exit. The last line is "fresh-debian: PASS ..." or
# "fresh-debian: FAIL ..."; the exit code is 0 only on PASS.
set -euo pipefail

# All in one function: bash reads it whole, so editing or updating this file while
# a run is in progress cannot change what that run does.
main() {

run_test=0 keep=0 use_cache=1
dir=/var/tmp/orv-fresh-debian
rev=HEAD
while [ $# -gt 0 ]; do
  case "$1" in
    --test) run_test=1 ;;
    --keep) keep=1 ;;
    --no-cache) use_cache=0 ;;
    --dir) dir=${2:?--dir needs a directory}; shift ;;
    --rev) rev=${2:?--rev needs a commit}; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "check_fresh_debian: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

mirror=${MIRROR:-http://deb.debian.org/debian}
cache=${CACHE_DIR:-/var/cache/orv-fresh-debian}
repo=$(cd "$(dirname "$0")/../.." && pwd)
start=$(date +%s)
stage="start"

say() { echo "fresh-debian: $*"; }
elapsed() { echo "$(( $(date +%s) - start ))s"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "check_fresh_debian: needs root (debootstrap, chroot and mounts)" >&2
  exit 2
fi
commit=$(git -C "$repo" rev-parse --verify "$rev^{commit}")

mounted=()
cleanup() {
  local rc=$?
  # Innermost first; lazy as a last resort so that a busy mount never stays behind.
  local i
  for (( i=${#mounted[@]}-1; i>=0; i-- )); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
  done
  if [ "$keep" = 0 ] && [ -d "$dir" ]; then
    if grep -q " $dir/" /proc/self/mounts; then
      say "not removing $dir: something is still mounted under it" >&2
    else
      rm -rf --one-file-system "$dir"
    fi
  fi
  if [ "$rc" -eq 0 ]; then
    say "PASS ($(elapsed); commit ${commit:0:12})"
  else
    say "FAIL at: $stage (exit $rc, $(elapsed))"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mnt() {  # mnt TARGET mount-arguments...
  local target=$1
  shift
  mkdir -p "$target"
  mount "$@" "$target" || return
  mounted+=("$target")
}

stage="debootstrap"
if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi
if [ -e "$dir" ]; then
  if grep -q " $dir/" /proc/self/mounts; then
    echo "check_fresh_debian: $dir has mounts left from another run; unmount them first" >&2
    exit 1
  fi
  rm -rf --one-file-system "$dir"
fi
mkdir -p "$dir"
say "debootstrap minbase bookworm into $dir"
db_args=(--variant=minbase)
if [ "$use_cache" = 1 ]; then
  mkdir -p "$cache/debootstrap" "$cache/apt"
  db_args+=(--cache-dir="$cache/debootstrap")
fi
if ! debootstrap "${db_args[@]}" bookworm "$dir" "$mirror" > "$dir.debootstrap.log" 2>&1; then
  tail -n 20 "$dir.debootstrap.log" >&2
  exit 1
fi
rm -f "$dir.debootstrap.log"
say "base system ready ($(elapsed))"

# What an installed Debian 12 has beyond the bootstrap: updates and security too.
cat > "$dir/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${SECURITY_MIRROR:-http://deb.debian.org/debian-security} bookworm-security main
SOURCES
cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
# No service may start inside the chroot.
printf '#!/bin/sh\nexit 101\n' > "$dir/usr/sbin/policy-rc.d"
chmod +x "$dir/usr/sbin/policy-rc.d"

stage="mounts"
mnt "$dir/proc" -t proc proc
mnt "$dir/sys" -t sysfs sysfs
mnt "$dir/dev" --bind /dev
# Private, so that the mounts below stay out of the host's /dev on a shared tree.
mount --make-private "$dir/dev"
mnt "$dir/dev/shm" -t tmpfs tmpfs -o mode=1777
# apt logs through a pseudo-terminal; without one it only complains.
mnt "$dir/dev/pts" -t devpts devpts -o newinstance,ptmxmode=0666 2>/dev/null ||
  say "no devpts in the chroot (apt will say so; harmless)"
mnt "$dir/mnt/src" --bind "$repo"
mount --make-private "$dir/mnt/src"
mount -o remount,bind,ro "$dir/mnt/src"
if [ "$use_cache" = 1 ]; then
  mnt "$dir/var/cache/apt/archives" --bind "$cache/apt"
fi

in_chroot() {
  chroot "$dir" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin ${JOBS:+JOBS=$JOBS} "$@"
}

stage="install git and make"
say "installing git and make only"
in_chroot sh -c 'export DEBIAN_FRONTEND=noninteractive;
  apt-get update -qq && apt-get install -y -qq --no-install-recommends git make >/dev/null'

stage="git clone"
in_chroot git -c safe.directory='*' clone -q /mnt/src /root/orvprobe
in_chroot git -C /root/orvprobe -c advice.detachedHead=false checkout -q "$commit"
say "cloned commit ${commit:0:12} into /root/orvprobe"

run_make() {  # run_make TARGET
  stage="make $1"
  local t0=$(date +%s) rc=0
  say "make $1 (log: $dir/root/make-$1.log)"
  in_chroot bash -c "cd /root/orvprobe && make $1" > "$dir/root/make-$1.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    tail -n 40 "$dir/root/make-$1.log" >&2
    keep=1
    say "kept $dir for a look; remove it with: rm -rf $dir" >&2
    return "$rc"
  fi
  say "make $1 passed in $(( $(date +%s) - t0 ))s"
}

run_make demo
if ! grep -q "decoded stream:" "$dir/root/make-demo.log"; then
  tail -n 40 "$dir/root/make-demo.log" >&2
  keep=1
  say "make demo ended without the receiver's report" >&2
  exit 1
fi
grep -A 12 -m 1 "^demo: running" "$dir/root/make-demo.log" | sed 's/^/  /'
[ "$run_test" = 1 ] && run_make test
exit 0
}

main "$@"

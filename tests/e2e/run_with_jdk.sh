#!/usr/bin/env bash
# Runs an end-to-end test program with the JVM of one JDK (ORV_TEST_JAVA), or
# skips it (exit 77) when that JDK is not installed.
# Usage: run_with_jdk.sh <jdk home> <program> [args...]
set -u
jdk=$1
shift
if [ ! -x "$jdk/bin/java" ]; then
  echo "SKIP: no JDK at $jdk"
  exit 77
fi
ORV_TEST_JAVA="$jdk/bin/java" exec "$@"

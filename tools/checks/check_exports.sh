#!/usr/bin/env bash
# Checks the probe library's dynamic symbol table against its interface:
#  - every native method declared by the Java side (java/src) is exported under its
#    JNI name, so the JVM can bind it;
#  - nothing else is exported but the JNI natives and the agent entry points.
# usage: check_exports.sh LIBRARY JAVA_SRC_DIR
set -euo pipefail
lib=$1
src=$2
command -v nm >/dev/null || { echo "nm not found"; exit 1; }

exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
fail=0

# JNI short names: package/Class/method with '/' -> '_' and '_' -> '_1'.
mangle() { printf '%s' "$1" | sed -e 's/_/_1/g' -e 's#/#_#g' -e 's/\$/_00024/g'; }

expected=""
while IFS= read -r f; do
  rel=${f#"$src"/}
  cls=${rel%.java}
  # "native" method declarations, comments and strings removed first.
  names=$(perl -0777 -ne 's{/\*.*?\*/}{}gs; s{//[^\n]*}{}g; s{"(?:\\.|[^"\\])*"}{""}g;
           while (/\bnative\s+[\w<>\[\],.\s]+?\s+([A-Za-z_\$][\w\$]*)\s*\(/g) { print "$1\n" }' "$f")
  for m in $names; do
    expected+="Java_$(mangle "$cls")_$(mangle "$m")"$'\n'
  done
done < <(find "$src" -name '*.java' | sort)
expected=$(printf '%s' "$expected" | sort -u)

missing=$(comm -23 <(printf '%s\n' "$expected") <(printf '%s\n' "$exported"))
if [ -n "$missing" ]; then
  echo "natives declared by the Java side but not exported:"; echo "$missing" | sed 's/^/  /'
  fail=1
fi
extra=$(printf '%s\n' "$exported" | grep -vE '^(Java_[A-Za-z0-9_]+|Agent_OnLoad|Agent_OnUnload|JVM_OnLoad)$' || true)
if [ -n "$extra" ]; then
  echo "exported symbols that are not the interface ($(echo "$extra" | wc -l)):"; echo "$extra" | head -20 | sed 's/^/  /'
  fail=1
fi
echo "exports: $(printf '%s\n' "$exported" | wc -l) (natives declared by the Java side: $(printf '%s\n' "$expected" | grep -c . || true))"
exit $fail

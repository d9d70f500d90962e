#!/usr/bin/env bash
# Runs a program that races on purpose (through testenv.sh) and passes when the run failed on ThreadSanitizer's
# reports and they name every function given, comma-separated, in the first argument.
set -uo pipefail
expected=$1
shift
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" != 66 ]; then
  echo "expected the run to fail on its races (66), it ended with $status"
  exit 1
fi
IFS=, read -ra names <<<"$expected"
for name in "${names[@]}"; do
  if ! grep -q "$name" <<<"$out"; then
    echo "no report names $name"
    exit 1
  fi
done

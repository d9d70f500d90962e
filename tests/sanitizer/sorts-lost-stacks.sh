#!/usr/bin/env bash
# The sorter (tsan-reports.awk) on a data race one of whose stacks ThreadSanitizer could no longer restore:
# left to the libraries when the other access is wholly inside Qt on a thread of Qt's own, the project's when
# that access was reached from a frame of the project's.
set -u
here=$(cd "$(dirname "$0")" && pwd)
awk -f "$here/tsan-reports.awk" "$here/reports/lost-beside-qt.txt"
status=$?
if [ "$status" != 0 ]; then
  echo "a lost stack beside Qt's own was taken for the project's ($status)"
  exit 1
fi
awk -f "$here/tsan-reports.awk" "$here/reports/lost-beside-the-project.txt" >/dev/null
status=$?
if [ "$status" != 66 ]; then
  echo "a lost stack beside the project's was left to the libraries ($status)"
  exit 1
fi

#!/usr/bin/env bash
# Runs one test in the house test environment: offscreen Qt, Korea time, UTF-8, and a fresh home with its
# own XDG and temporary folders, so no test sees the user's files or another test's, and nothing it made
# outlives it.
set -euo pipefail
# --x11: under a virtual X server. --qtest: a QtTest program, whose run counts only when it printed its
# totals with nothing failed (a program that stops early, even with status 0, has not passed).
x11=0
qtest=0
while :; do
  case "${1:-}" in
    --x11) x11=1 ;;
    --qtest) qtest=1 ;;
    *) break ;;
  esac
  shift
done
root=$(mktemp -d "${TMPDIR:-/tmp}/orvalin-test.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home" "$root/data" "$root/config" "$root/state" "$root/cache" "$root/runtime" "$root/tmp"
chmod 700 "$root/runtime"
# The temporary folder too is the test's own, so that whatever the test or a program it starts leaves there
# (a run that aborts, a child that is killed) goes with the rest. It is open to every user as /tmp is, for
# the runs of permission tests as an unprivileged user.
chmod 711 "$root"
chmod 1777 "$root/tmp"
export TMPDIR="$root/tmp"
export HOME="$root/home"
export XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_STATE_HOME="$root/state"
export XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime"
export TZ="${TZ:-Asia/Seoul}" LANG=C.UTF-8 LC_ALL=C.UTF-8
unset ORVALIN_DATA_DIR ORVALIN_DEMO ORVALIN_DRY_RUN ORVALIN_WHISPER_MODEL ORVALIN_UPDATE_URL || true
# No test follows the desktop it happens to be started from.
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION LANGUAGE || true
# Under ThreadSanitizer (scripts/test) the reports of the test and of every program it starts go to the
# test's folder, and are sorted when it ends: a report of the project's fails the test.
reports=${ORVALIN_TSAN_REPORTS:-}
if [ -n "$reports" ]; then
  mkdir -p "$root/tsan"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-}:log_path=$root/tsan/report"
fi
run() {
  if [ "$x11" = 1 ]; then
    unset QT_QPA_PLATFORM || true
    # -noreset: a server whose last client leaves starts over and refuses connections meanwhile; a test
    # whose program ends and starts again would find it so, now and then, on a busy machine.
    xvfb-run -a -s "-screen 0 1440x900x24 -noreset" "$@"
  else
    export QT_QPA_PLATFORM=offscreen
    "$@"
  fi
}
status=0
if [ "$qtest" = 1 ]; then
  set +e
  run "$@" | tee "$root/output"
  status=${PIPESTATUS[0]}
  set -e
  # The last totals are the program's own: a child it ran may have printed its own before.
  totals=$(grep -a '^Totals: ' "$root/output" | tail -n 1 || true)
  if [ "$status" = 0 ] && ! [[ "$totals" =~ ^Totals:\ [0-9]+\ passed,\ 0\ failed ]]; then
    echo "testenv.sh: the test ended without its totals of a whole run (${totals:-no totals line})" >&2
    status=65
  fi
else
  run "$@" || status=$?
fi
if [ -n "$reports" ] && compgen -G "$root/tsan/report.*" >/dev/null; then
  awk -f "$reports" "$root"/tsan/report.* || { [ "$status" != 0 ] || status=66; }
fi
exit "$status"

#!/usr/bin/env bash
# Runs a command in a network namespace of its own in which the mail service's host is this machine's
# loopback address and a certificate made for it here is trusted: a stand-in service listening on
# 127.0.0.1:443 with $ORVALIN_SERVICE_CERT and $ORVALIN_SERVICE_KEY is, to the program under test, the real
# one over HTTPS. Nothing leaves the namespace. Needs root, or user namespaces (then run under unshare -r).
#   tests/testenv.sh --x11 tests/mail_service_namespace.sh build/tests/bench_digest_app mailquit 650
set -euo pipefail
host=${ORVALIN_SERVICE_HOST:-api.resend.com}
work=$(mktemp -d "${TMPDIR:-/tmp}/mail-service.XXXXXX")
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$host" -addext "subjectAltName=DNS:$host" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir "$work/certs"
cp "$work/cert.pem" "$work/certs/service.pem"
openssl rehash "$work/certs" 2>/dev/null || c_rehash "$work/certs" >/dev/null
printf '127.0.0.1 localhost %s\n::1 localhost\n' "$host" >"$work/hosts"
export ORVALIN_SERVICE_CERT="$work/cert.pem" ORVALIN_SERVICE_KEY="$work/key.pem"
unshare --mount --net -- bash -c '
  set -e
  ip link set lo up
  mount --bind "$1/hosts" /etc/hosts
  mount --bind "$1/certs" /etc/ssl/certs
  shift
  exec "$@"' bash "$work" "$@"

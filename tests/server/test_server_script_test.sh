#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/test-server on directories of its own (not the suite's server): a server left running
# by a killed run is stopped and its directory made anew; stop removes everything it made, also
# outside DIR, and succeeds when nothing runs; a directory it did not make is left alone; a DIR
# too deep for a socket's name gets its socket under /tmp.
# Usage: test_server_script_test.sh SOURCE_DIR
set -euo pipefail
script=$1/scripts/test-server
work=$(mktemp -d "${TMPDIR:-/tmp}/perch-test-server-test.XXXXXX")
chmod 755 "$work" # as root the cluster's owner (postgres) must reach its directories
cleanup() {
  "$script" stop "$work/a" >/dev/null 2>&1 || true
  "$script" stop "$deep" >/dev/null 2>&1 || true
  rm -rf "$work"
}
deep=$work/$(printf 'a-directory-deep-enough/%.0s' 1 2 3 4)cluster
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
sql() { psql "$1" -XAtc "$2"; }
alive() { kill -0 "$1" 2>/dev/null; }

# A running server, with a database made on it, started over as a killed run's would be.
uri=$("$script" start "$work/a")
sql "$uri" "CREATE DATABASE left_behind" >/dev/null
postmaster=$(head -1 "$(cat "$work/a/data-dir")/postmaster.pid")
again=$("$script" start "$work/a")
[ "$again" = "$uri" ] || fail "the URI changed between starts: $uri, then $again"
alive "$postmaster" && fail "the server left running (pid $postmaster) was not stopped"
[ "$(sql "$uri" "SELECT count(*) FROM pg_database WHERE datname = 'left_behind'")" = 0 ] ||
  fail "the directory was not made anew: the old database is still there"
[ "$(stat -c %a "$(cat "$work/a/socket-dir")")" = 700 ] || fail "the socket's directory is not private"

# stop: everything goes; a second stop, and a stop of a directory never used, succeed.
postmaster=$(head -1 "$(cat "$work/a/data-dir")/postmaster.pid")
"$script" stop "$work/a" || fail "stop failed"
alive "$postmaster" && fail "the server (pid $postmaster) still runs after stop"
[ -e "$work/a" ] && fail "stop left $work/a"
"$script" stop "$work/a" || fail "a second stop failed"
"$script" stop "$work/never" || fail "a stop of a directory never used failed"
"$script" uri "$work/a" >/dev/null 2>&1 && fail "uri succeeded with no server"

# A directory holding something else is neither started over nor removed.
mkdir -p "$work/theirs"
echo keep >"$work/theirs/file"
"$script" start "$work/theirs" >/dev/null 2>&1 && fail "start took over a directory it did not make"
"$script" stop "$work/theirs" >/dev/null 2>&1 && fail "stop accepted a directory it did not make"
[ "$(cat "$work/theirs/file" 2>/dev/null)" = keep ] || fail "a directory it did not make was changed"

# Too deep for a socket's name (107 bytes): the socket goes in a directory of its own under /tmp,
# removed by stop.
uri=$("$script" start "$deep")
sock=$(cat "$deep/socket-dir")
[[ $sock == /tmp/perch-pg.* ]] || fail "the deep directory's socket is in $sock"
[ "$(sql "$uri" "SELECT 1")" = 1 ] || fail "the deep directory's server does not answer"
"$script" stop "$deep"
[ -e "$sock" ] && fail "stop left the socket's directory $sock"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "test-server: all cases passed"

#!/usr/bin/env bash
# One updater per installation folder. A second updater started while the first works in the
# folder waits a few seconds, says so in a box and, once the box is closed, ends with status 0
# without touching anything; the first goes on. A lock left by an updater that was killed does
# not stop the next start. Runs under Xvfb: the box is answered with xdotool.
# Usage: BIN_DIR [SOURCE_DIR]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_start --x11 "$@"
command -v python3 >/dev/null || e2e_skip "python3 is missing (apt-get install python3)"

# A server that takes connections and never answers: the first updater waits for its list.
silent_pid=""
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
time.sleep(600)
' "$E2E_TMP/silent.port" </dev/null >/dev/null 2>&1 &
silent_pid=$!
# Only in this shell: see e2e_cleanup.
trap '[ "$BASHPID" != "$$" ] || { kill "$silent_pid" "${first:-}" 2>/dev/null; e2e_cleanup; }' EXIT
e2e_wait_until 10 test -s "$E2E_TMP/silent.port" || e2e_die "the silent server did not start"

inst="$E2E_TMP/install"
E2E_HOST="127.0.0.1:$(cat "$E2E_TMP/silent.port")"
E2E_URL="http://$E2E_HOST"
e2e_install "$inst" || e2e_die "cannot prepare the installation"
sed -i 's/^transferTimeout=.*/transferTimeout=300/' "$inst/update-utility.ini"
# shellcheck disable=SC2016 # $# is the script's own
printf '#!/bin/sh\nprintf "client %%s\\n" "$#" >> "%s/client"\n' "$E2E_MARKERS" >"$inst/wqclient.exe"

# snapshot: every file below the installation, hidden ones included, with its digest.
snapshot() {
    (cd "$inst" && find . -type f -exec md5sum {} + | LC_ALL=C sort -k2)
}
now_ms() { date +%s%3N; }

# The first updater, asked to update: it holds the folder while it waits for the list. Its pid
# is the updater's own (no time-out in between), so that it can be killed below.
_e2e_env
(cd "$inst" && exec "${E2E_ENV[@]}" ./update-utility autostart) \
    >"$E2E_TMP/first.out" 2>"$E2E_TMP/first.err" </dev/null &
first=$!
e2e_wait_until 20 grep -qs "Status: Retrieving sync file from host" "$E2E_LOG" \
    || e2e_die "the first updater did not ask for the list"
e2e_check "the first updater holds the folder's lock" test -e "$inst/.update-utility.lock"
before=$(snapshot)

# The second, as the client's shortcut starts it.
started=$(now_ms)
e2e_spawn_updater "$inst"
find_box() {
    box=$(e2e_notice_window)
    [ -n "$box" ] || ! kill -0 "$E2E_UPDATER_PID" 2>/dev/null
}
box=""
e2e_wait_until 30 find_box
shown=$(now_ms)
e2e_check "the second updater shows a box (waited up to 30 s)" test -n "$box"
e2e_check "it waited a few seconds for the folder first ($((shown - started)) ms)" \
    test $((shown - started)) -ge 4000
e2e_check_logged "Another updater is already working in" "it says why on standard error"
e2e_check "its log says so" grep -qF "ending without changing anything" "$E2E_LOG"
e2e_screenshot second-instance
e2e_check "the first updater is still running" kill -0 "$first"
[ -n "$box" ] && xdotool key --window "$box" Return 2>/dev/null
e2e_wait_updater
e2e_check_equal "the second ends with status 0 once the box is closed" 0 "$E2E_STATUS"
e2e_check_equal "it changed nothing in the folder" "$before" "$(snapshot)"
e2e_check "the client did not run" test ! -e "$E2E_MARKERS/client"

# The first is killed: its lock stays behind, and does not stop the next start.
kill -KILL "$first"
wait "$first" 2>/dev/null
first=""
e2e_check "the killed updater left its lock" test -e "$inst/.update-utility.lock"
started=$(now_ms)
e2e_run_updater "$inst"
ended=$(now_ms)
e2e_check_equal "the next start ends with status 0" 0 "$E2E_STATUS"
e2e_check "it did not wait for the stale lock ($((ended - started)) ms)" test $((ended - started)) -lt 4000
e2e_wait_for_file "$E2E_MARKERS/client"
e2e_check_equal "it started the client" "client 0" "$(cat "$E2E_MARKERS/client" 2>/dev/null)"
e2e_check "it let go of the folder" test ! -e "$inst/.update-utility.lock"

e2e_finish "second instance"

#!/usr/bin/env bash
# Restart on a new release: release 1.1 is published while an updater works from the list of
# release 1.0. Its next file request is answered with the sync-list error marker; it starts over,
# gets the new list and ends with the files of 1.1. Usage: BIN_DIR [SOURCE_DIR]
#
# Deterministic: the server is already configured for 1.1, while its sync start still hands out
# the list of 1.0 (as a server that switched releases between an updater's list and its files).
# The updater can only get 1.1's list by starting over; the test puts 1.1's list in place once
# the server has told it to (the updater keeps starting over against 1.0's list until then).
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_start "$@"

old="$E2E_TMP/release-1.0"
new="$E2E_TMP/release-1.1"
inst="$E2E_TMP/install"
e2e_make_release "$old" 1.0 || e2e_die "cannot publish release 1.0"
e2e_release_files "$new" 1.1 || e2e_die "cannot make release 1.1"
printf 'only in 1.1\n' >"$new/data/added.dat"
e2e_publish "$new" 1.1 || e2e_die "cannot publish release 1.1"
# The list is swapped once it is served: nginx-config refuses a list package of another list.
e2e_serve "$new" || e2e_die "cannot start the server"
mv "$new/synclist.syn.win.wqz" "$E2E_TMP/list-1.1.wqz"
cp "$old/synclist.syn.win.wqz" "$new/synclist.syn.win.wqz"
e2e_install "$inst" || e2e_die "cannot prepare the installation"

told_to_restart() {
    e2e_requests | grep -q '^file 200 18 1\.0 '
}
# Also ends the wait when the updater has gone.
told_to_restart_or_gone() {
    told_to_restart || ! kill -0 "$E2E_UPDATER_PID" 2>/dev/null
}

e2e_spawn_updater "$inst"
e2e_wait_until 30 told_to_restart_or_gone
e2e_check "a file request of version 1.0 got the sync-list error marker (waited up to 30 s)" \
    told_to_restart
mv "$E2E_TMP/list-1.1.wqz" "$new/synclist.syn.win.wqz"
e2e_wait_updater
e2e_stop_server

e2e_check_equal "exit status" 0 "$E2E_STATUS"
# The requests as letters: S sync start, X a 1.0 file request answered with the marker,
# x a 1.0 file request whose answer the updater cut short by dropping the connection once it
# had a marker (nginx logs 200 with fewer bytes, or 499), F a 1.1 file request answered 200,
# ? anything else.
sequence=$(e2e_requests | awk '{
    if ($1 == "start" && $2 == 200) c = "S"
    else if ($1 == "file" && $2 == 200 && $3 == 18 && $4 == "1.0") c = "X"
    else if ($1 == "file" && ($2 == 499 || ($2 == 200 && $3 < 18)) && $4 == "1.0") c = "x"
    else if ($1 == "file" && $2 == 200 && $4 == "1.1") c = "F"
    else c = "?"
    printf "%s", c
}')
# With requests in flight, every request already on the wire when the release changed gets the
# marker too, or is cut off when the updater drops the connection; one sync start follows each
# such round.
e2e_check "each round of marker answers was followed by a new sync start, the last one by the files of 1.1 ($sequence)" \
    e2e_matches "$sequence" '^S(X+x*S)+F+$'
mapfile -t listed < <(e2e_listed "$new")
e2e_check_equal "every file of 1.1 was requested once, with version 1.1" \
    "$(printf '%s\n' "${listed[@]}" | LC_ALL=C sort)" \
    "$(e2e_requests | awk '$1 == "file" && $4 == "1.1" { print $6 }' | LC_ALL=C sort)"
e2e_check_same "$new" "$inst" "${listed[@]}"
e2e_check_no_stored_list "$inst"
e2e_check_client "$inst" 1.1

e2e_finish "restart on a new release"

#!/usr/bin/env bash
# Already in step: an installation equal to the release, started with "autostart", fetches the
# list and nothing else, then starts the client. Usage: BIN_DIR [SOURCE_DIR]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_start "$@"

release="$E2E_TMP/release"
inst="$E2E_TMP/install"
e2e_make_release "$release" 3.12 || e2e_die "cannot publish the release"
e2e_serve "$release" || e2e_die "cannot start the server"
e2e_install "$inst" || e2e_die "cannot prepare the installation"
mapfile -t listed < <(e2e_listed "$release")
e2e_copy_from "$release" "$inst" "${listed[@]}" || e2e_die "cannot copy the release"
before=$(e2e_files "$inst")

e2e_run_updater "$inst" autostart
e2e_stop_server

e2e_check_equal "exit status" 0 "$E2E_STATUS"
e2e_check_equal "the only request was the sync start" "start 200" \
    "$(e2e_requests | cut -d' ' -f1,2 | paste -sd '|')"
e2e_check_same "$release" "$inst" "${listed[@]}"
e2e_check_equal "no file added or removed" "$before" "$(e2e_files "$inst")"
e2e_check_no_stored_list "$inst"
e2e_check_client "$inst" 3.12
# The client is started last: a program started by this update would have left its mark by now.
e2e_check "the program tools/setup.exe did not run" test ! -e "$E2E_MARKERS/setup"

e2e_finish "already in step"

#!/usr/bin/env bash
# A release's notice is there to be read: the update finishes and starts the client, and the
# updater stays, showing only the notice, until the person closes it; then it ends with
# status 0. Runs under Xvfb: the notice is found and closed with xdotool.
# Usage: BIN_DIR [SOURCE_DIR]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_start --x11 "$@"

release="$E2E_TMP/release"
inst="$E2E_TMP/install"
e2e_make_release "$release" 2.4 || e2e_die "cannot publish the release"
e2e_serve "$release" || e2e_die "cannot start the server"
e2e_install "$inst" || e2e_die "cannot prepare the installation"

e2e_spawn_updater "$inst" autostart
e2e_wait_until 30 test -e "$E2E_MARKERS/client" || ! kill -0 "$E2E_UPDATER_PID" 2>/dev/null
e2e_check_client "$inst" 2.4
e2e_check_same "$release" "$inst" notes/news.txt
box=$(e2e_notice_window)
e2e_check "the notice is on screen after the client started" test -n "$box"
e2e_check "the updater is still running" kill -0 "$E2E_UPDATER_PID"
e2e_check "its own window is gone" \
    e2e_not xdotool search --onlyvisible --name '^Update Utility - ' >/dev/null 2>&1
e2e_check "its log says it waits for the notice" grep -qF "Waiting for the notice" "$E2E_LOG"
e2e_screenshot notice-stays
sleep 1
e2e_check "a second later it still waits" kill -0 "$E2E_UPDATER_PID"
[ -n "$box" ] && xdotool key --window "$box" Return 2>/dev/null
e2e_wait_updater
e2e_stop_server
e2e_check_equal "it ends with status 0 once the notice is closed" 0 "$E2E_STATUS"
e2e_check_no_stored_list "$inst"

e2e_finish "notice"

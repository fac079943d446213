#!/usr/bin/env bash
# Missing file: a listed file is removed from the release after publishing. Its request gets 404,
# the updater shows its modal warning box, and once the box is closed it hands the full
# installer's address to the browser and exits without starting the client.
# Runs under `xvfb-run -a`: the box is found and closed with xdotool, and the browser hand-off
# goes to a stand-in xdg-open that records its arguments. Usage: BIN_DIR [SOURCE_DIR]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_start --x11 "$@"

release="$E2E_TMP/release"
inst="$E2E_TMP/install"
e2e_make_release "$release" 3.12 || e2e_die "cannot publish the release"
# Removed once it is served: nginx-config refuses a release with a listed file missing.
e2e_serve "$release" || e2e_die "cannot start the server"
rm "$release/data/level.dat"
e2e_install "$inst" || e2e_die "cannot prepare the installation"

printf '#!/bin/sh\nprintf "%%s\\n" "$@" >> "%s/browser"\n' "$E2E_MARKERS" >"$E2E_STANDIN/xdg-open"
chmod +x "$E2E_STANDIN/xdg-open"

# Sets box to the warning box's window id; also ends the wait when the updater has gone.
find_box() {
    box=$(xdotool search --onlyvisible --name '^Error Updating' 2>/dev/null | head -n 1)
    [ -n "$box" ] || ! kill -0 "$E2E_UPDATER_PID" 2>/dev/null
}

e2e_spawn_updater "$inst"
box=""
e2e_wait_until 30 find_box
e2e_check "a warning box appeared (waited up to 30 s)" test -n "$box"
if [ -n "$box" ]; then
    e2e_check_equal "its title" "Error Updating [error: 400]" "$(xdotool getwindowname "$box")"
    e2e_check "the client has not been started while the box is open" test ! -e "$E2E_MARKERS/client"
    xdotool key --window "$box" Return
fi
e2e_wait_updater
e2e_stop_server

e2e_check_equal "exit status" 0 "$E2E_STATUS"
# Requests for the files after it may have gone out ahead; none of them was installed.
e2e_check_equal "the missing file was asked for once, answered 404" \
    "file 404 3.12 f data/level.dat" "$(e2e_requests | grep ' data/level.dat$' | cut -d' ' -f1,2,4-)"
e2e_check_equal "every other request was answered 200" "" \
    "$(e2e_requests | grep -v ' data/level.dat$' | grep -v '^start 200 \|^file 200 ')"
e2e_check "tools/setup.exe, listed after the missing file, was not installed" \
    test ! -e "$inst/tools/setup.exe"
e2e_wait_for_file "$E2E_MARKERS/browser"
e2e_check_equal "the browser was handed exactly the full installer's address" \
    "$E2E_FULL_INSTALLER_URL" "$(cat "$E2E_MARKERS/browser" 2>/dev/null)"
e2e_check_no_stored_list "$inst"
e2e_check_no_client

e2e_finish "missing file"

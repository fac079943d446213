#!/usr/bin/env bash
# Full update: an installation with missing, outdated, edited and extra files, and no client, is
# started without arguments and brought in step with the release; its log in the per-user data
# location tells the run. Usage: BIN_DIR [SOURCE_DIR]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_start "$@"

release="$E2E_TMP/release"
inst="$E2E_TMP/install"
e2e_make_release "$release" 3.12 || e2e_die "cannot publish the release"
e2e_serve "$release" || e2e_die "cannot start the server"
e2e_install "$inst" || e2e_die "cannot prepare the installation"

# The installation before the update, one listed file a line:
#   missing  not there           -> fetched
#   old      an earlier content  -> fetched
#   same     the release's       -> not fetched
#   edited   changed by the user -> not fetched when its type keeps local changes (k)
fetched=()
while read -r path state fetch; do
    case "$state" in
        missing) ;;
        old) mkdir -p "$(dirname "$inst/$path")" && printf 'old %s\n' "$path" >"$inst/$path" ;;
        same) e2e_copy_from "$release" "$inst" "$path" ;;
        edited) mkdir -p "$(dirname "$inst/$path")" && printf '[options]\nmine=1\n' >"$inst/$path" ;;
    esac
    [ "$fetch" = yes ] && fetched+=("$path")
done <<'EOF'
wqclient.exe         missing yes
bin/engine.dll       old     yes
config/defaults.ini  missing yes
config/options.ini   edited  no
data/level.dat       old     yes
notes/news.txt       missing yes
readme.txt           same    no
tools/setup.exe      missing yes
EOF
cp "$inst/config/options.ini" "$E2E_TMP/options.ini.local"
# Files the release does not list are the user's: never touched.
mkdir -p "$inst/saves"
head -c 5000 /dev/urandom >"$inst/saves/slot1.sav"
printf 'user notes\n' >"$inst/user notes.txt"
cp "$inst/saves/slot1.sav" "$E2E_TMP/slot1.sav"
before=$(e2e_files "$inst")

e2e_run_updater "$inst"
e2e_stop_server

e2e_check_equal "exit status" 0 "$E2E_STATUS"
mapfile -t listed < <(e2e_listed "$release")
for path in "${listed[@]}"; do
    if [ "$path" = config/options.ini ]; then
        e2e_check "$path (type k, edited) keeps the local content" \
            cmp -s "$E2E_TMP/options.ini.local" "$inst/$path"
    else
        e2e_check_same "$release" "$inst" "$path"
    fi
done
e2e_check "the extra file saves/slot1.sav is untouched" cmp -s "$E2E_TMP/slot1.sav" "$inst/saves/slot1.sav"
e2e_check_equal "only the missing and outdated files were requested, each once, by version 3.12" \
    "$(for p in "${fetched[@]}"; do echo "$p"; done | LC_ALL=C sort)" \
    "$(e2e_requests | awk '$1 == "file" && $2 == 200 && $4 == "3.12" { print $6 }' | LC_ALL=C sort)"
e2e_check_equal "one sync start" 1 "$(e2e_requests | grep -c '^start 200 ')"
e2e_check_equal "no request other than these, every one answered 200" "" \
    "$(e2e_requests | grep -v '^start 200 \|^file 200 ')"
e2e_check_logged "$(e2e_notice_line 3.12)" "the notice's text was shown (debug line)"
e2e_wait_for_file "$E2E_MARKERS/setup"
e2e_check_equal "the program tools/setup.exe ran once, in the installation folder, without arguments" \
    "setup 3.12 $(cd "$inst" && pwd -P) 0" "$(cat "$E2E_MARKERS/setup" 2>/dev/null)"
e2e_check_no_stored_list "$inst"
e2e_check_client "$inst" 3.12
e2e_check "the log is in the per-user data location" test -s "$E2E_LOG"
for line in "Updating: wqclient.exe is missing" "Request for bin/engine.dll: GET /wqsync/wqsync.php?" \
    "Answer for bin/engine.dll: 200, " "Installed bin/engine.dll" "Status: Finished..." \
    "Starting wqclient.exe" "Exit"; do
    e2e_check "the log has \"$line\"" grep -qF -- "$line" "$E2E_LOG"
done
# Nothing else: no temporary files, no lock, no stored list.
e2e_check_equal "the installation holds exactly the listed files, the extra files and the updater" \
    "$( (echo "$before"; printf '%s\n' "${listed[@]}") | LC_ALL=C sort -u)" "$(e2e_files "$inst")"

e2e_finish "full update"

#!/usr/bin/env bash
# Trust: a man in the middle (tamperproxy.py) sits on loopback between the real updater and the
# real nginx. Each row of the table prepares an installation, starts the proxy with the row's
# rules and runs the updater: it must refuse with the row's error number (the full installer's
# box) or a transport failure, leave the installation as it was and start nothing. Two rows
# complete: a signature made with the openssl command line is accepted (so the expired one made
# the same way is refused for its date alone), and an unsigned list that names the updater's own
# files installs everything else. At the end an installation is updated through the proxy
# without tampering from a signed 3.12, then from a signed 3.13.
# Usage: BIN_DIR [SOURCE_DIR]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_start "$@"
command -v python3 >/dev/null || e2e_skip "python3 is missing (apt-get install python3)"
# The interpreter itself: a version manager's launcher in front of it can cost a second a start.
python=$(python3 -c 'import sys; print(sys.executable)') || e2e_die "python3 does not run"
command -v openssl >/dev/null || e2e_skip "openssl is missing (apt-get install openssl)"

sig=synclist.syn.win.sig
keys="$E2E_TMP/keys"
rel="$E2E_TMP/releases"
mkdir -p "$keys" "$rel"

key_a=$("$E2E_BIN/update-publisher" keygen "$keys/a.pem") || e2e_die "cannot make a key"
"$E2E_BIN/update-publisher" keygen "$keys/b.pem" >/dev/null || e2e_die "cannot make a key"
e2e_make_release "$rel/3.11" 3.11 --sign "$keys/a.pem" || e2e_die "cannot publish 3.11"
e2e_make_release "$rel/3.12" 3.12 --sign "$keys/a.pem" || e2e_die "cannot publish 3.12"
e2e_make_release "$rel/3.12-unsigned" 3.12 || e2e_die "cannot publish 3.12 unsigned"
e2e_make_release "$rel/3.12-other-key" 3.12 --sign "$keys/b.pem" || e2e_die "cannot publish 3.12 with key b"
# A list that names the updater's own files: its settings (another host, no key), its
# executable and its state.
e2e_release_files "$rel/3.12-own-files" 3.12 || e2e_die "cannot make 3.12 with the updater's files"
printf '[General]\nupdateHost=attacker.example\n' >"$rel/3.12-own-files/update-utility.ini"
printf '#!/bin/sh\nexit 0\n' >"$rel/3.12-own-files/update-utility"
printf '[General]\nacceptedVersion=0.1\n' >"$rel/3.12-own-files/update-utility.state"
e2e_publish "$rel/3.12-own-files" 3.12 || e2e_die "cannot publish 3.12 with the updater's files"
# Not published: the files of an outdated installation.
e2e_release_files "$rel/3.10" 3.10 || e2e_die "cannot make 3.10"

# openssl_signature LIST KEY EXPIRES: a signature file for LIST, expiring at EXPIRES (UTC, as
# 2030-01-02T03:04:05Z), made with the openssl command line alone.
openssl_signature() {
    local message="$E2E_TMP/message" raw="$E2E_TMP/signature.bin" id
    printf 'update-utility signature 1\nlist-sha256 %s\nexpires %s\n' \
        "$(sha256sum <"$1" | cut -c1-64)" "$3" >"$message" || return 1
    id=$(openssl pkey -in "$2" -pubout -outform DER | tail -c 32 | sha256sum | cut -c1-16)
    openssl pkeyutl -sign -rawin -inkey "$2" -in "$message" -out "$raw" || return 1
    [ "$(stat -c %s "$raw")" = 64 ] && [ ${#id} = 16 ] || return 1
    cat "$message" && printf 'signature %s %s\n' "$id" "$(base64 -w0 <"$raw")"
}
openssl_signature "$rel/3.12/synclist.syn.win" "$keys/a.pem" \
    "$(date -u -d '-1 day' +%Y-%m-%dT%H:%M:%SZ)" >"$keys/expired.sig" || e2e_die "cannot sign with openssl"
openssl_signature "$rel/3.12/synclist.syn.win" "$keys/a.pem" \
    "$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%SZ)" >"$keys/future.sig" || e2e_die "cannot sign with openssl"
# A valid signature file followed by more signature lines than the updater reads (4096 bytes).
{ cat "$rel/3.12/$sig"; for _ in $(seq 40); do tail -n 1 "$rel/3.12/$sig"; done; } >"$keys/oversized.sig"

# ---- the server, the proxy, the installations ------------------------------------------------

e2e_serve "$rel/3.12" || e2e_die "cannot start the server"
nginx_host=$E2E_HOST
serving=3.12
# serve_release NAME: nginx serves $rel/NAME from now on.
serve_release() {
    [ "$serving" = "$1" ] && return 0
    "$E2E_BIN/update-publisher" nginx-config "$rel/$1" --listen "$nginx_host" \
        --standalone "$E2E_NGINX" >"$E2E_NGINX/nginx.conf" && uu_nginx_reload "$E2E_NGINX" \
        && serving=$1
}

# Every run gets a proxy of its own, on the same port: the installations name it as their host.
proxy_port=$(uu_free_port) || e2e_die "no free port"
E2E_HOST="127.0.0.1:$proxy_port"
E2E_URL="http://$E2E_HOST"
proxy_pid=""

# proxy_start LOG [WHERE ACTION]...: the proxy, logging to LOG, with these rules.
proxy_start() {
    local log="$1" args=()
    shift
    while [ $# -ge 2 ]; do
        args+=(--tamper "$1" "$2")
        shift 2
    done
    rm -f "$E2E_TMP/proxy.port"
    "$python" "$E2E_LIB_DIR/tamperproxy.py" --upstream "$nginx_host" --port "$proxy_port" \
        --port-file "$E2E_TMP/proxy.port" --log "$log" "${args[@]}" \
        </dev/null >/dev/null 2>>"$E2E_TMP/proxy.err" &
    proxy_pid=$!
    e2e_wait_until 10 proxy_listens && test -s "$E2E_TMP/proxy.port"
}
proxy_listens() { test -s "$E2E_TMP/proxy.port" || ! kill -0 "$proxy_pid" 2>/dev/null; }

proxy_stop() {
    [ -n "$proxy_pid" ] || return 0
    kill -TERM "$proxy_pid" 2>/dev/null
    wait "$proxy_pid" 2>/dev/null
    proxy_pid=""
}
# Only in this shell: see e2e_cleanup.
trap '[ "$BASHPID" != "$$" ] || { proxy_stop; e2e_cleanup; }' EXIT

# installation DIR KEY [PATH...]: the updater, trusting KEY (- for no key), and the given files
# of the unpublished 3.10 that every later release replaces.
installation() {
    local dir="$1" key="$2"
    shift 2
    e2e_install "$dir" && e2e_copy_from "$rel/3.10" "$dir" "$@" || return 1
    [ "$key" = - ] || printf 'publicKey=%s\n' "$key" >>"$dir/update-utility.ini"
}

# tree DIR: every file, link and folder below DIR with its type and mode, files with their
# SHA-256, links with their target; the stored list synclist.syn and the accepted version in
# update-utility.state are checked on their own. An updater stopped from outside (as the rows
# stop one that waits in its box) leaves its lock, which the next start takes over.
tree() {
    (
        cd "$1" && find . -mindepth 1 ! -path ./synclist.syn ! -path ./update-utility.state \
            ! -path ./.update-utility.lock \
            -printf '%y %m %P\0' | LC_ALL=C sort -z |
            while IFS= read -r -d '' entry; do
                path=${entry#* * }
                case "$entry" in
                    f*) echo "$entry $(sha256sum <"$path" | cut -c1-64)" ;;
                    l*) echo "$entry -> $(readlink "$path")" ;;
                    *) echo "$entry" ;;
                esac
            done
    )
}

# own_files DIR: the SHA-256 of the updater and its settings; its state is the ACCEPTED column.
own_files() {
    local name
    for name in update-utility update-utility.ini; do
        if [ -e "$1/$name" ]; then echo "$name $(sha256sum <"$1/$name" | cut -c1-64)"; else echo "$name -"; fi
    done
}

# accepted DIR: the version update-utility.state holds, - without the file.
accepted() {
    if [ -e "$1/update-utility.state" ]; then
        sed -n 's/^acceptedVersion=//p' "$1/update-utility.state"
    else
        echo -
    fi
}

# Ends the wait for an updater that has either given up (the box is modal and offscreen it
# waits for ever), failed a transfer (it stays open, idle), or ended.
updater_settled() {
    grep -qE 'Error Code: |ERROR DOWNLOADING FILE:' "$E2E_ERR" || ! kill -0 "$E2E_UPDATER_PID" 2>/dev/null
}

# run_through_proxy DIR RUN [WHERE ACTION]...: runs the updater in DIR (with "autostart": the
# client may be there) through a proxy with these rules until it settles, then stops both;
# still_open tells whether the updater had to be stopped. RUN.requests gets the proxy's log,
# RUN.err the updater's standard error.
run_through_proxy() {
    local dir="$1" run="$2"
    shift 2
    proxy_start "$run.requests" "$@" || e2e_die "cannot start the proxy (see $E2E_TMP/proxy.err)"
    rm -f "$E2E_MARKERS"/*
    e2e_spawn_updater "$dir" autostart
    e2e_wait_until "$E2E_UPDATER_TIMEOUT" updater_settled
    still_open=no
    if kill -0 "$E2E_UPDATER_PID" 2>/dev/null; then
        still_open=yes
        kill -TERM "$E2E_UPDATER_PID"
    fi
    e2e_wait_updater
    proxy_stop
    cp "$E2E_ERR" "$run.err"
}

# The dl path of the last request in a proxy log, or "start" for a sync start.
last_request() {
    local uri
    uri=$(tail -n 1 "$1" | cut -d' ' -f2)
    case "$uri" in
        /wqsync/wqsyncstart.php*) echo start ;;
        *) _e2e_arg "&${uri#*\?}&" dl ;;
    esac
}

# ---- the attacks -----------------------------------------------------------------------------

# row NAME SETUP RELEASE KEY ACCEPTED OUTCOME LAST RULES
#   SETUP    outdated: no client, readme.txt, bin/engine.dll and data/level.dat of 3.10
#            dll-first: the same, but readme.txt and wqclient.exe of 3.12 already, so that the
#            package bin/engine.dll is the first file asked for
#            accepted-3.12: outdated, then updated from 3.12 (no tampering) in an earlier run
#   RELEASE  what nginx serves (a folder of $rel)
#   KEY      the installation's publicKey: a (key a's public half) or - (none)
#   ACCEPTED the version update-utility.state holds afterwards (- none): a signed list that
#            was accepted is recorded even when a file of it is refused later
#   OUTCOME  an error number (the box "Error Updating [error: N]"), transport (a failed transfer:
#            no box, the updater stays open) or installed (the update completes; the updater
#            and its settings are left as they were)
#   LAST     the refused answer's request, by dl path; one request at a time, the last one
#   RULES    the proxy's rules, "WHERE ACTION" separated by ";"
row() {
    local name="$1" setup="$2" release="$3" key="$4" version="$5" outcome="$6" last="$7" rules="$8"
    local dir="$E2E_TMP/rows/$name" failed=$E2E_FAILED parts part where action args=() before own i
    local inst="$dir/install"
    mkdir -p "$dir"
    [ "$key" = a ] && key=$key_a
    IFS=';' read -ra parts <<<"$rules"
    for part in "${parts[@]}"; do
        read -r where action <<<"$part"
        [ -n "$where" ] && args+=("$where" "$action")
    done

    serve_release "$release" || e2e_die "cannot serve $release"
    installation "$inst" "$key" readme.txt bin/engine.dll data/level.dat || e2e_die "cannot install"
    if [ "$setup" = dll-first ]; then
        e2e_copy_from "$rel/3.12" "$inst" readme.txt wqclient.exe || e2e_die "cannot install"
    elif [ "$setup" = accepted-3.12 ]; then
        serve_release 3.12 || e2e_die "cannot serve 3.12"
        run_through_proxy "$inst" "$dir/earlier"
        e2e_check_equal "$name: the earlier run updated from 3.12 (exit status)" 0 "$E2E_STATUS"
        e2e_check_equal "$name: the earlier run accepted 3.12" 3.12 "$(accepted "$inst")"
        serve_release "$release" || e2e_die "cannot serve $release"
    fi
    before=$(tree "$inst")
    own=$(own_files "$inst")

    run_through_proxy "$inst" "$dir/run" "${args[@]}"

    e2e_check_equal "$name: the accepted version afterwards" "$version" "$(accepted "$inst")"
    for ((i = 1; i < ${#args[@]}; i += 2)); do
        e2e_check "$name: the proxy did ${args[i - 1]} ${args[i]}" \
            grep -qF " tampered ${args[i]}" "$dir/run.requests"
    done
    case "$outcome" in
        installed)
            e2e_check_equal "$name: exit status" 0 "$E2E_STATUS"
            mapfile -t listed < <(e2e_listed "$rel/$release" | grep -vxE 'update-utility(\.ini|\.state)?')
            e2e_check_same "$rel/$release" "$inst" "${listed[@]}"
            e2e_check_equal "$name: the updater's own files are as they were" "$own" "$(own_files "$inst")"
            e2e_check_no_stored_list "$inst"
            e2e_check_client "$inst" "$(sed -n '2s/^Version //p' "$rel/$release/synclist.syn.win" | tr -d '\r')"
            ;;
        *)
            if [ "$outcome" = transport ]; then
                e2e_check "$name: a transport failure" grep -q "ERROR DOWNLOADING FILE:" "$E2E_ERR"
                e2e_check "$name: no box" e2e_not grep -q "Error Code: " "$E2E_ERR"
                e2e_check_equal "$name: the updater stays open, idle" yes "$still_open"
                e2e_check "$name: the stored list is the release's, for the next start" \
                    cmp -s "$rel/$release/synclist.syn.win" "$inst/synclist.syn"
            else
                e2e_check_equal "$name: the updater gives up with error $outcome" \
                    "Error Code: $outcome" "$(grep -o 'Error Code: [0-9]*' "$E2E_ERR" | head -n 1)"
                e2e_check "$name: no stored list" test ! -e "$inst/synclist.syn"
            fi
            if [ "${E2E_REQUESTS_IN_FLIGHT:-}" = 1 ]; then
                e2e_check_equal "$name: nothing was asked after $last" "$last" \
                    "$(last_request "$dir/run.requests")"
            else
                # Requests after it may have gone out ahead; the tree below shows that nothing
                # of theirs was installed.
                e2e_check "$name: $last was asked for" grep -q -- "$last" "$dir/run.requests"
            fi
            e2e_check_equal "$name: the installation is as it was" "$before" "$(tree "$inst")"
            e2e_check "$name: the client did not run" test ! -e "$E2E_MARKERS/client"
            e2e_check "$name: tools/setup.exe did not run" test ! -e "$E2E_MARKERS/setup"
            ;;
    esac
    if [ "$E2E_FAILED" -gt "$failed" ]; then
        echo "---- $name: updater standard error (last lines) ----"
        tail -n 15 "$dir/run.err"
        echo "---- $name: requests through the proxy ----"
        cat "$dir/run.requests"
    fi
}

while read -r name setup release key version outcome last rules; do
    [[ -z $name || $name == \#* ]] && continue
    row "$name" "$setup" "$release" "$key" "$version" "$outcome" "$last" "$rules"
done <<EOF
# name                     setup         release        key accepted outcome   last           proxy rules
unsigned-release           outdated      3.12-unsigned  a   -        60        $sig
signature-stripped         outdated      3.12           a   -        60        $sig           dl=$sig status=404
changed-digest-in-list     outdated      3.12           a   -        61        $sig           start list-digest=data/level.dat
changed-file-body          outdated      3.12           a   3.12     13        readme.txt     dl=readme.txt flip
changed-file-body-no-key   outdated      3.12           -   -        13        readme.txt     dl=readme.txt flip
changed-package-content    dll-first     3.12           -   -        13        bin/engine.dll dl=bin/engine.dll flip
replayed-older-list        accepted-3.12 3.12           a   3.12     64        $sig           start serve=$rel/3.11/synclist.syn.win.wqz; dl=$sig serve=$rel/3.11/$sig
signed-by-another-key      outdated      3.12-other-key a   -        62        $sig
expired                    outdated      3.12           a   -        63        $sig           dl=$sig serve=$keys/expired.sig
openssl-signed-not-expired outdated      3.12           a   3.12     installed -              dl=$sig serve=$keys/future.sig
list-names-updater-files   outdated      3.12-own-files -   -        installed -
truncated-signature        outdated      3.12           a   -        61        $sig           dl=$sig truncate=-30
oversized-signature        outdated      3.12           a   -        61        $sig           dl=$sig serve=$keys/oversized.sig
gzip-that-does-not-decode  outdated      3.12           -   -        transport readme.txt     dl=readme.txt gzip
duplicated-content-length  outdated      3.12           -   -        transport readme.txt     dl=readme.txt dup-length=10
body-shorter-than-declared outdated      3.12           -   -        transport readme.txt     dl=readme.txt short=-8
EOF

# ---- no tampering: a signed 3.12, then a signed 3.13 ------------------------------------------

# signature_served VERSION: nginx's access log has the signature request of that version. It
# came before the files, so it was logged before the update ended.
signature_served() {
    e2e_requests | awk -v v="$1" -v p="$sig" \
        '$1 == "file" && $2 == 200 && $4 == v && $5 == "f" && $6 == p { seen = 1 } END { exit !seen }'
}

# plain_update VERSION: nginx serves VERSION, the updater updates $inst through the proxy
# without rules; checks what every accepted update shows.
plain_update() {
    local version="$1"
    serve_release "$version" || e2e_die "cannot serve $version"
    : >"$E2E_NGINX/access.log"
    run_through_proxy "$inst" "$dir/$version"
    e2e_check_equal "$version: exit status" 0 "$E2E_STATUS"
    e2e_check_no_stored_list "$inst"
    e2e_check_client "$inst" "$version"
    e2e_check "$version: the server handed out the signature" signature_served "$version"
    e2e_check_equal "$version: every request asked for the body as it is (Accept-Encoding: identity)" \
        "" "$(grep -v ' ae=identity -> ' "$dir/$version.requests")"
    e2e_check_equal "$version: update-utility.state holds it" "$version" "$(accepted "$inst")"
}

dir="$E2E_TMP/plain"
inst="$dir/install"
mkdir -p "$dir"
installation "$inst" "$key_a" || e2e_die "cannot install"

plain_update 3.12
mapfile -t listed < <(e2e_listed "$rel/3.12")
e2e_check_same "$rel/3.12" "$inst" "${listed[@]}"

e2e_make_release "$rel/3.13" 3.13 --sign "$keys/a.pem" || e2e_die "cannot publish 3.13"
plain_update 3.13
# Files of type k were there already: they keep their content (3.12's).
mapfile -t kept < <(sed -n '3,$p' "$rel/3.13/synclist.syn.win" | tr -d '\r' | sed -nE 's/^k (.*),[^,]*$/\1/p')
mapfile -t listed < <(e2e_listed "$rel/3.13" | grep -vxF -f <(printf '%s\n' "${kept[@]}"))
e2e_check_same "$rel/3.13" "$inst" "${listed[@]}"
e2e_check_same "$rel/3.12" "$inst" "${kept[@]}"

e2e_finish "trust"

# shellcheck shell=bash
# Shared by the end-to-end tests: each runs the real update-publisher, a private nginx on a free
# loopback port and the real update-utility in an installation folder of its own.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#   e2e_start [--x11] BIN_DIR [SOURCE_DIR]
#
# e2e_start checks what the test needs (exit 77 when nginx, its set-misc module, or with --x11
# xvfb-run and xdotool are missing), makes the test's temp folder $E2E_TMP, runs the test again
# under `xvfb-run -a` when --x11 is given, and stops the server and removes the folder on exit
# (E2E_KEEP=1 keeps it). The test then makes a release, serves it, prepares an installation, runs
# the updater and checks; e2e_finish prints the summary line and sets the exit status.

set -u

E2E_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_UPDATER_TIMEOUT=${E2E_UPDATER_TIMEOUT:-60}   # seconds one updater run may take at most
E2E_PASSED=0
E2E_FAILED=0
E2E_UPDATER_PID=""

e2e_skip() {
    echo "SKIP: $*"
    exit 77
}

e2e_die() {
    echo "ERROR: $*" >&2
    exit 1
}

e2e_start() {
    local x11=0
    if [ "${1:-}" = "--x11" ]; then
        x11=1
        shift
    fi
    [ $# -ge 1 ] || e2e_die "usage: $0 BIN_DIR [SOURCE_DIR]"
    E2E_BIN=$(cd "$1" 2>/dev/null && pwd) || e2e_die "no bin folder $1"
    E2E_SRC=$(cd "${2:-$E2E_LIB_DIR/../..}" 2>/dev/null && pwd) || e2e_die "no source folder ${2:-}"
    local exe
    for exe in update-utility update-publisher; do
        [ -x "$E2E_BIN/$exe" ] || e2e_die "$E2E_BIN/$exe has not been built"
    done
    # shellcheck source-path=SCRIPTDIR source=../../scripts/lib/nginx.sh
    source "$E2E_SRC/scripts/lib/nginx.sh"

    local need
    for need in "$(_uu_nginx_bin)" /usr/lib/nginx/modules/ndk_http_module.so \
        /usr/lib/nginx/modules/ngx_http_set_misc_module.so; do
        [ -e "$need" ] || e2e_skip "$need is missing (apt-get install nginx-light libnginx-mod-http-set-misc)"
    done
    for need in curl cmp timeout; do
        command -v "$need" >/dev/null || e2e_die "$need is needed"
    done
    if [ -z "${E2E_IN_XVFB:-}" ]; then
        E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/uu-e2e-$(basename "$0" .sh).XXXXXX") || e2e_die "no temp folder"
    fi
    if [ "$x11" = 1 ]; then
        command -v xvfb-run >/dev/null || { rm -rf "$E2E_TMP"; e2e_skip "xvfb-run is missing (apt-get install xvfb xauth)"; }
        command -v xdotool >/dev/null || { rm -rf "$E2E_TMP"; e2e_skip "xdotool is missing (apt-get install xdotool)"; }
        if [ -z "${E2E_IN_XVFB:-}" ]; then
            _e2e_run_under_xvfb "$@"
            exit
        fi
        # The display xvfb-run made must answer before anything is shown on it.
        e2e_wait_until 10 xdotool getdisplaygeometry >/dev/null 2>&1 \
            || e2e_die "the virtual X server on display $DISPLAY does not answer"
        E2E_QPA=xcb
    else
        E2E_QPA=offscreen
    fi

    E2E_NGINX="$E2E_TMP/nginx"
    E2E_LOG="$E2E_TMP/data/update-utility/update-utility.log"
    E2E_MARKERS="$E2E_TMP/markers"
    E2E_STANDIN="$E2E_TMP/standin-bin"
    E2E_OUT="$E2E_TMP/updater.out"
    E2E_ERR="$E2E_TMP/updater.err"
    mkdir -p "$E2E_MARKERS" "$E2E_STANDIN" "$E2E_TMP/runtime"
    chmod 700 "$E2E_TMP/runtime"
    trap e2e_cleanup EXIT
}

# Runs this test again under a virtual X server and removes its temp folder afterwards. xvfb-run
# keeps its own temp files in there too; the search for a free display starts at a random number
# so that runs at the same time do not race for the same one.
_e2e_run_under_xvfb() {
    local status
    mkdir -p "$E2E_TMP/xvfb-run"
    export E2E_TMP
    E2E_IN_XVFB=1 TMPDIR="$E2E_TMP/xvfb-run" \
        xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1024x768x24" bash "$0" "$@"
    status=$?
    if [ -n "${E2E_KEEP:-}" ]; then echo "kept $E2E_TMP"; else rm -rf "$E2E_TMP"; fi
    return "$status"
}

e2e_cleanup() {
    # A subshell that is killed before it has run its command (an updater stopped at once) runs
    # its parent's EXIT trap in bash: it must not stop the server or remove the folder.
    [ "$BASHPID" = "$$" ] || return 0
    if [ -n "$E2E_UPDATER_PID" ] && kill -0 "$E2E_UPDATER_PID" 2>/dev/null; then
        kill -TERM "$E2E_UPDATER_PID" 2>/dev/null
        wait "$E2E_UPDATER_PID" 2>/dev/null
    fi
    uu_nginx_stop "$E2E_NGINX"
    if [ -n "${E2E_IN_XVFB:-}" ]; then
        return 0   # the run outside the X server removes the folder
    elif [ -n "${E2E_KEEP:-}" ]; then
        echo "kept $E2E_TMP"
    else
        rm -rf "$E2E_TMP"
    fi
}

# ---- results -------------------------------------------------------------------------------

e2e_pass() {
    E2E_PASSED=$((E2E_PASSED + 1))
    echo "ok    $1"
}

e2e_fail() {
    E2E_FAILED=$((E2E_FAILED + 1))
    echo "FAIL  $1"
}

# e2e_check DESCRIPTION COMMAND [ARGS...]: passes when the command succeeds.
e2e_check() {
    local what="$1"
    shift
    if "$@"; then e2e_pass "$what"; else e2e_fail "$what"; fi
}

e2e_not() { ! "$@"; }
e2e_matches() { [[ $1 =~ $2 ]]; }   # e2e_matches TEXT EXTENDED-REGEX

# e2e_check_equal DESCRIPTION EXPECTED ACTUAL
e2e_check_equal() {
    if [ "$2" = "$3" ]; then
        e2e_pass "$1"
    else
        e2e_fail "$1"
        printf '        expected: %s\n        actual:   %s\n' "${2//$'\n'/ | }" "${3//$'\n'/ | }"
    fi
}

# e2e_finish CASE: the case's result, what the updater wrote and the server saw when a check
# failed, the summary line; exits 1 when a check failed.
e2e_finish() {
    if [ "$E2E_FAILED" -gt 0 ]; then
        echo "---- updater standard error (last lines) ----"
        tail -n 40 "$E2E_ERR" 2>/dev/null
        echo "---- server access log ----"
        cat "$E2E_NGINX/access.log" 2>/dev/null
        echo "CASE FAILED: $1"
    else
        echo "CASE PASSED: $1"
    fi
    echo "$E2E_PASSED passed, $E2E_FAILED failed"
    [ "$E2E_FAILED" -eq 0 ]
    exit
}

# ---- waiting -------------------------------------------------------------------------------

# e2e_wait_until SECONDS COMMAND [ARGS...]: polls every 0.1 s until the command succeeds;
# returns 1 once SECONDS have passed without success.
e2e_wait_until() {
    local tries=$(($1 * 10))
    shift
    while ! "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# e2e_wait_for_file FILE: waits up to 10 s for FILE to exist and be non-empty (programs started
# detached write their markers after the updater may have exited).
e2e_wait_for_file() {
    e2e_wait_until 10 test -s "$1"
}

# ---- releases ------------------------------------------------------------------------------

# The notice line of e2e_release_files; tests look for it.
e2e_notice_line() {
    echo "News for release $1: the north bridge is open again."
}

# e2e_release_files DIR VERSION: a release of files of every type, their content tied to VERSION.
# wqclient.exe and tools/setup.exe are shell scripts that append "NAME VERSION CWD ARGC" to
# $E2E_MARKERS/NAME when run. The files are not executable: the updater sets the bit.
e2e_release_files() {
    local dir="$1" version="$2" name
    mkdir -p "$dir/bin" "$dir/config" "$dir/data" "$dir/notes" "$dir/tools" || return 1
    for name in client:wqclient.exe setup:tools/setup.exe; do
        # shellcheck disable=SC2016 # $(pwd -P) and $# are the script's own
        printf '#!/bin/sh\nprintf "%%s %%s %%s %%s\\n" %s %s "$(pwd -P)" "$#" >> "%s/%s"\n' \
            "${name%%:*}" "$version" "$E2E_MARKERS" "${name%%:*}" > "$dir/${name#*:}"
    done
    head -c 102400 /dev/urandom > "$dir/bin/engine.dll"
    printf 'level data of release %s\n' "$version" > "$dir/data/level.dat"
    e2e_notice_line "$version" > "$dir/notes/news.txt"
    printf '[options]\nrelease=%s\n' "$version" > "$dir/config/options.ini"
    printf '[defaults]\nrelease=%s\n' "$version" > "$dir/config/defaults.ini"
    printf 'Read me: release %s\n' "$version" > "$dir/readme.txt"
}

# e2e_publish DIR VERSION [OPTION...]: the list file and the packages, as a publisher makes
# them; further options (--sign KEYFILE) go to update-publisher publish.
e2e_publish() {
    "$E2E_BIN/update-publisher" publish "$1" --version "$2" \
        --type c='*.dll' --type m='tools/*.exe' --type b='notes/*.txt' --type k='config/*.ini' \
        "${@:3}" >"$E2E_TMP/publish.log" 2>&1 || { cat "$E2E_TMP/publish.log" >&2; return 1; }
}

# e2e_make_release DIR VERSION [OPTION...]
e2e_make_release() {
    e2e_release_files "$1" "$2" && e2e_publish "$@"
}

# e2e_listed RELEASE: the paths of the release's list file, one a line.
e2e_listed() {
    sed -n '3,$p' "$1/synclist.syn.win" | tr -d '\r' | sed -E 's/^[^ ]+ //; s/,[^,]*$//'
}

# ---- the server ----------------------------------------------------------------------------

# e2e_serve RELEASE: a private nginx for RELEASE, configured by update-publisher, on a free
# loopback port; sets E2E_HOST (host:port) and E2E_URL.
e2e_serve() {
    local port
    port=$(uu_free_port) || return 1
    mkdir -p "$E2E_NGINX"
    "$E2E_BIN/update-publisher" nginx-config "$1" --listen "127.0.0.1:$port" \
        --standalone "$E2E_NGINX" >"$E2E_NGINX/nginx.conf" || return 1
    uu_nginx_start "$E2E_NGINX" || return 1
    E2E_HOST="127.0.0.1:$port"
    E2E_URL="http://$E2E_HOST"
}

# Stops the server, so that every request it answered is in its access log.
e2e_stop_server() {
    uu_nginx_stop "$E2E_NGINX"
}

# e2e_requests: what the updater asked the server (the server's access log without the requests
# of curl, which uu_nginx_start probes with), one line per request, in order:
#   start STATUS BYTES                  a sync start
#   file STATUS BYTES JV.NV C PATH      a per-file request (PATH as sent)
#   other STATUS BYTES REQUEST-URI      anything else
e2e_requests() {
    local line uri status bytes query
    local re='"GET ([^ ]*) HTTP/[0-9.]+" ([0-9]+) ([0-9]+)'
    [ -f "$E2E_NGINX/access.log" ] || return 0
    while IFS= read -r line; do
        [[ $line =~ $re ]] || continue
        [[ $line == *'"curl/'*'"' ]] && continue
        uri=${BASH_REMATCH[1]} status=${BASH_REMATCH[2]} bytes=${BASH_REMATCH[3]}
        query="&${uri#*\?}&"
        case "$uri" in
            /wqsync/wqsyncstart.php\?*) echo "start $status $bytes" ;;
            /wqsync/wqsync.php\?*)
                echo "file $status $bytes $(_e2e_arg "$query" jv).$(_e2e_arg "$query" nv)" \
                    "$(_e2e_arg "$query" c) $(_e2e_arg "$query" dl)" ;;
            *) echo "other $status $bytes $uri" ;;
        esac
    done <"$E2E_NGINX/access.log"
}

_e2e_arg() {
    local rest="${1#*&"$2"=}"
    [ "$rest" = "$1" ] && return 0
    printf '%s' "${rest%%&*}"
}

# ---- the installation ----------------------------------------------------------------------

E2E_FULL_INSTALLER_URL_PATH="/download/full-setup.exe?channel=stable&from=updater"

# e2e_install DIR: an installation folder holding the updater and its settings for E2E_HOST.
e2e_install() {
    local dir="$1"
    mkdir -p "$dir" && cp "$E2E_BIN/update-utility" "$dir/" || return 1
    E2E_FULL_INSTALLER_URL="$E2E_URL$E2E_FULL_INSTALLER_URL_PATH"
    cat >"$dir/update-utility.ini" <<EOF
[General]
updateHost=$E2E_HOST
fullInstallerUrl=$E2E_FULL_INSTALLER_URL
productSiteUrl=$E2E_URL/
transferTimeout=20
EOF
    # E2E_REQUESTS_IN_FLIGHT runs the case with that many requests on the wire at once.
    if [ -n "${E2E_REQUESTS_IN_FLIGHT:-}" ]; then
        echo "maxRequestsInFlight=$E2E_REQUESTS_IN_FLIGHT" >>"$dir/update-utility.ini"
    fi
}

# e2e_copy_from RELEASE DIR PATH...: the release's files at their paths in DIR.
e2e_copy_from() {
    local release="$1" dir="$2" path
    shift 2
    for path in "$@"; do
        mkdir -p "$(dirname "$dir/$path")" && cp "$release/$path" "$dir/$path" || return 1
    done
}

# e2e_files DIR: every file and link below DIR (hidden ones included), relative, sorted.
e2e_files() {
    (cd "$1" && find . -mindepth 1 ! -type d -printf '%P\n' | LC_ALL=C sort)
}

# The environment of an updater run, as a command prefix in E2E_ENV: its debug lines go to
# standard error, its log to $E2E_LOG (the per-user data location is $E2E_TMP/data), and the
# stand-in programs of $E2E_STANDIN come first on PATH.
_e2e_env() {
    E2E_ENV=(env -u BROWSER -u DEFAULT_BROWSER
        QT_QPA_PLATFORM="$E2E_QPA" QT_LOGGING_RULES="updater.debug=true"
        XDG_RUNTIME_DIR="$E2E_TMP/runtime" XDG_DATA_HOME="$E2E_TMP/data" PATH="$E2E_STANDIN:$PATH")
}

# e2e_run_updater DIR [ARGS...]: runs the updater in DIR (its working directory) and waits for
# it, at most E2E_UPDATER_TIMEOUT seconds; sets E2E_STATUS (124 on time-out).
e2e_run_updater() {
    e2e_spawn_updater "$@"
    e2e_wait_updater
}

# e2e_spawn_updater DIR [ARGS...]: the same in the background; e2e_wait_updater waits for it.
e2e_spawn_updater() {
    local dir="$1"
    shift
    _e2e_env
    # Emptied here, not only by the background shell's redirection: a wait that starts at once
    # must not read the previous run's lines.
    : >"$E2E_OUT" && : >"$E2E_ERR" || return 1
    (cd "$dir" && exec "${E2E_ENV[@]}" timeout -k 5 "$E2E_UPDATER_TIMEOUT" ./update-utility "$@") \
        >"$E2E_OUT" 2>"$E2E_ERR" </dev/null &
    E2E_UPDATER_PID=$!
}

e2e_wait_updater() {
    wait "$E2E_UPDATER_PID"
    E2E_STATUS=$?
    E2E_UPDATER_PID=""
    [ "$E2E_STATUS" != 124 ] || echo "the updater did not end within $E2E_UPDATER_TIMEOUT s" >&2
}

# e2e_screenshot NAME: the whole virtual screen in $E2E_SCREENSHOTS/NAME.png, when that folder
# is given (and ImageMagick's import is there); nothing otherwise.
e2e_screenshot() {
    [ -n "${E2E_SCREENSHOTS:-}" ] && command -v import >/dev/null || return 0
    mkdir -p "$E2E_SCREENSHOTS" && import -window root "$E2E_SCREENSHOTS/$1.png" 2>/dev/null
    return 0
}

# e2e_notice_window: the id of a visible window titled exactly "Update Utility" (a release's
# notice, or the message of a second updater; the updater's own window has the server after its
# name), or nothing.
e2e_notice_window() {
    xdotool search --onlyvisible --name '^Update Utility$' 2>/dev/null | head -n 1
}

# ---- checks shared by the cases ------------------------------------------------------------

# e2e_check_client DIR VERSION: the client of VERSION ran in DIR without arguments.
e2e_check_client() {
    e2e_check "the updater says it starts the client" grep -qx "starting main app" "$E2E_ERR"
    e2e_wait_for_file "$E2E_MARKERS/client"
    e2e_check_equal "the client ran once, in the installation folder, without arguments" \
        "client $2 $(cd "$1" && pwd -P) 0" "$(cat "$E2E_MARKERS/client" 2>/dev/null)"
}

e2e_check_no_client() {
    e2e_check "the updater does not say it starts the client" \
        e2e_not grep -q "starting main app" "$E2E_ERR"
    e2e_check "the client did not run" test ! -e "$E2E_MARKERS/client"
}

e2e_check_no_stored_list() {
    e2e_check "synclist.syn is gone" test ! -e "$1/synclist.syn"
}

# e2e_check_same RELEASE DIR PATH...: each file in DIR equals the release's.
e2e_check_same() {
    local release="$1" dir="$2" path
    shift 2
    for path in "$@"; do
        e2e_check "$path equals the release's" cmp -s "$release/$path" "$dir/$path"
    done
}

# e2e_check_logged TEXT DESCRIPTION: TEXT is in a line the updater logged on standard error
# (its debug lines, category "updater", which e2e_run_updater enables).
e2e_check_logged() {
    e2e_check "$2" grep -qF -- "$1" "$E2E_ERR"
}

# shellcheck shell=bash
# A private nginx that serves a release to updaters, for the tests and the demo.
# Source this file; it defines:
#   uu_free_port                                       print a free TCP port on 127.0.0.1
#   uu_nginx_write_config <release> <listen> <prefix>  fill server/*.conf.in into <prefix>
#   uu_nginx_start <prefix>                            start on <prefix>/nginx.conf, wait for it
#   uu_nginx_reload <prefix>                           re-read <prefix>/nginx.conf, wait for it
#   uu_nginx_stop <prefix>                             stop it and wait until it has gone
#   uu_nginx_url <prefix>                              print http://HOST:PORT to reach it
# All return non-zero with a message on standard error when something goes wrong.
# The nginx binary is $UU_NGINX, else nginx on PATH, else /usr/sbin/nginx.

_uu_nginx_server_dir() { cd "$(dirname "${BASH_SOURCE[0]}")/../../server" && pwd; }

_uu_nginx_bin() {
    if [ -n "${UU_NGINX:-}" ]; then echo "$UU_NGINX"
    elif command -v nginx >/dev/null 2>&1; then command -v nginx
    else echo /usr/sbin/nginx
    fi
}

uu_free_port() {
    if command -v python3 >/dev/null 2>&1; then
        python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()' && return 0
    fi
    local port i
    for ((i = 0; i < 50; i++)); do
        port=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    echo "uu_free_port: no free port found" >&2
    return 1
}

# A number of the list file's version line, read the way the updater reads it: surrounding
# white space ignored, optional sign, decimal; anything else, or outside int range, is 0.
_uu_list_int() {
    local t="$1" v
    t="${t#"${t%%[![:space:]]*}"}"
    t="${t%"${t##*[![:space:]]}"}"
    if [[ ! $t =~ ^([+-]?)0*([0-9]+)$ ]] || [ ${#BASH_REMATCH[2]} -gt 10 ]; then
        echo 0
        return
    fi
    v=$((10#${BASH_REMATCH[2]}))
    [ "${BASH_REMATCH[1]}" = "-" ] && v=$((-v))
    if [ "$v" -lt -2147483648 ] || [ "$v" -gt 2147483647 ]; then v=0; fi
    echo "$v"
}

# _uu_list_version <list-file>: prints "MAJOR MINOR" from line 2 ("Version 3.12"): the major
# version is the part before the first "." less everything up to its first blank, the minor
# version the part after the first "." (the whole line when there is none). Unlike the updater's
# loader it does not split header lines longer than 98 bytes; list files never have them.
_uu_list_version() {
    local line head tail
    line=$(sed -n '2{p;q}' "$1" | tr -d '\000')
    if [[ $line == *.* ]]; then head="${line%%.*}"; tail="${line#*.}"
    else head="$line"; tail="$line"
    fi
    [[ $head == *" "* ]] && head="${head#* }"
    echo "$(_uu_list_int "$head") $(_uu_list_int "$tail")"
}

# Values go into nginx's configuration unquoted and into sed replacements: keep them plain.
_uu_nginx_plain() {
    local plain='^[]A-Za-z0-9/._:+@[-]+$'
    if [[ ! $2 =~ $plain ]]; then
        echo "uu_nginx_write_config: $1 \"$2\" holds characters an nginx configuration cannot take unquoted" >&2
        return 1
    fi
}

# uu_nginx_write_config <release-root> <listen> <prefix-dir>
# Writes <prefix>/site.conf (the server block) and <prefix>/nginx.conf (the whole instance,
# the server block included in place of its @SITE@ line); creates <prefix> if needed.
uu_nginx_write_config() {
    if [ $# -ne 3 ]; then
        echo "usage: uu_nginx_write_config RELEASE_ROOT LISTEN PREFIX_DIR" >&2
        return 1
    fi
    local root listen="$2" prefix list major minor server
    server=$(_uu_nginx_server_dir) || return 1
    root=$(cd "$1" 2>/dev/null && pwd) || { echo "uu_nginx_write_config: no release folder $1" >&2; return 1; }
    list="$root/synclist.syn.win"
    [ -f "$list" ] || { echo "uu_nginx_write_config: $list is missing" >&2; return 1; }
    mkdir -p "$3" && prefix=$(cd "$3" && pwd) || return 1
    _uu_nginx_plain "release folder" "$root" && _uu_nginx_plain "listen address" "$listen" \
        && _uu_nginx_plain "prefix" "$prefix" || return 1
    read -r major minor < <(_uu_list_version "$list")

    sed -e "s|@LISTEN@|$listen|g" -e "s|@RELEASE_ROOT@|$root|g" \
        -e "s|@MAJOR@|$major|g" -e "s|@MINOR@|$minor|g" \
        "$server/nginx-site.conf.in" > "$prefix/site.conf" || return 1
    sed -e "s|@PREFIX@|$prefix|g" \
        -e "/^[[:space:]]*@SITE@[[:space:]]*\$/{r $prefix/site.conf" -e 'd}' \
        "$server/nginx-standalone.conf.in" > "$prefix/nginx.conf" || return 1
    if grep -qE '@[A-Z_]+@' "$prefix/nginx.conf"; then
        echo "uu_nginx_write_config: placeholders left unfilled in $prefix/nginx.conf:" >&2
        grep -nE '@[A-Z_]+@' "$prefix/nginx.conf" >&2
        return 1
    fi
}

# Command-line options for the instance in <prefix>, in the array _UU_NGINX_ARGS. A master
# started as root would run its workers as "nobody", who may not read a private release folder;
# the private instance runs them as the calling user instead.
_uu_nginx_args() {
    local prefix="$1"
    _UU_NGINX_ARGS=(-p "$prefix/" -c "$prefix/nginx.conf" -e "$prefix/error.log")
    if [ "$(id -u)" -eq 0 ] && ! grep -qE '^[[:space:]]*user[[:space:]]' "$prefix/nginx.conf"; then
        _UU_NGINX_ARGS+=(-g "user $(id -un) $(id -gn);")
    fi
}

_uu_nginx_prefix() {
    local prefix
    prefix=$(cd "$1" 2>/dev/null && pwd) || { echo "nginx prefix $1 does not exist" >&2; return 1; }
    [ -f "$prefix/nginx.conf" ] || { echo "$prefix/nginx.conf does not exist" >&2; return 1; }
    echo "$prefix"
}

_uu_alive() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
    [[ $state != Z* ]]
}

# The master's pid, if it is running.
_uu_nginx_pid() {
    local pid
    pid=$(cat "$1/nginx.pid" 2>/dev/null) || return 1
    [[ $pid =~ ^[0-9]+$ ]] && _uu_alive "$pid" && echo "$pid"
}

_uu_nginx_test() {
    local out
    if ! out=$("$(_uu_nginx_bin)" "${_UU_NGINX_ARGS[@]}" -t 2>&1); then
        echo "nginx: configuration $1/nginx.conf is not valid:" >&2
        echo "$out" >&2
        return 1
    fi
}

_uu_nginx_show_logs() {
    local f
    for f in "$1/error.log" "$1/nginx.out"; do
        [ -s "$f" ] || continue
        echo "---- $f (last lines) ----" >&2
        tail -n 30 "$f" >&2
    done
}

uu_nginx_url() {
    local prefix listen host port
    prefix=$(_uu_nginx_prefix "$1") || return 1
    # The first listen directive of nginx.conf, else of site.conf (a server block included by file).
    listen=$(cat "$prefix/nginx.conf" "$prefix/site.conf" 2>/dev/null |
        sed -nE 's/^[[:space:]]*listen[[:space:]]+([^[:space:];]+).*/\1/p' | head -n 1)
    [ -n "$listen" ] || { echo "uu_nginx_url: no listen directive in $prefix/nginx.conf" >&2; return 1; }
    if [[ $listen =~ ^[0-9]+$ ]]; then host=127.0.0.1; port=$listen
    else host="${listen%:*}"; port="${listen##*:}"
    fi
    case "$host" in
        0.0.0.0 | "*") host=127.0.0.1 ;;
        "[::]") host="[::1]" ;;
    esac
    echo "http://$host:$port"
}

# uu_nginx_start <prefix-dir>: nginx runs in the background, as a child of the calling shell,
# with its standard output and error in <prefix>/nginx.out. Returns once it answers HTTP.
uu_nginx_start() {
    local prefix pid url i
    prefix=$(_uu_nginx_prefix "${1:?usage: uu_nginx_start PREFIX_DIR}") || return 1
    if pid=$(_uu_nginx_pid "$prefix"); then
        echo "uu_nginx_start: nginx already runs for $prefix (pid $pid)" >&2
        return 1
    fi
    url=$(uu_nginx_url "$prefix") || return 1
    _uu_nginx_args "$prefix"
    _uu_nginx_test "$prefix" || return 1
    rm -f "$prefix/nginx.pid"
    "$(_uu_nginx_bin)" "${_UU_NGINX_ARGS[@]}" </dev/null >"$prefix/nginx.out" 2>&1 &
    pid=$!
    for ((i = 0; i < 100; i++)); do
        _uu_alive "$pid" || break
        if [ -s "$prefix/nginx.pid" ] && curl -s -o /dev/null --max-time 2 "$url/"; then
            return 0
        fi
        sleep 0.1
    done
    if _uu_alive "$pid"; then
        echo "uu_nginx_start: nginx for $prefix does not answer at $url" >&2
        kill -TERM "$pid" 2>/dev/null || true
    else
        echo "uu_nginx_start: nginx for $prefix exited at start" >&2
    fi
    wait "$pid" 2>/dev/null || true
    _uu_nginx_show_logs "$prefix"
    return 1
}

# uu_nginx_reload <prefix-dir>: checks the configuration first (a bad one is reported and the
# running one kept), then returns once the old workers have gone, so every new connection
# gets the new configuration.
uu_nginx_reload() {
    local prefix pid old new w i
    prefix=$(_uu_nginx_prefix "${1:?usage: uu_nginx_reload PREFIX_DIR}") || return 1
    pid=$(_uu_nginx_pid "$prefix") || { echo "uu_nginx_reload: nginx does not run for $prefix" >&2; return 1; }
    _uu_nginx_args "$prefix"
    _uu_nginx_test "$prefix" || return 1
    old=" $(pgrep -P "$pid" | tr '\n' ' ')"
    kill -HUP "$pid" || return 1
    for ((i = 0; i < 100; i++)); do
        sleep 0.1
        new=""
        for w in $(pgrep -P "$pid"); do
            [[ $old == *" $w "* ]] && continue 2
            new+="$w "
        done
        [ -n "$new" ] && return 0
    done
    echo "uu_nginx_reload: nginx for $prefix has not replaced all its workers within 10 s" >&2
    _uu_nginx_show_logs "$prefix"
    return 1
}

# uu_nginx_stop <prefix-dir>: graceful stop (SIGQUIT), then SIGTERM, then SIGKILL if it hangs.
# Not running is not an error.
uu_nginx_stop() {
    local prefix pid sig i
    prefix=$(cd "${1:?usage: uu_nginx_stop PREFIX_DIR}" 2>/dev/null && pwd) || return 0
    pid=$(_uu_nginx_pid "$prefix") || return 0
    for sig in QUIT TERM KILL; do
        kill -"$sig" "$pid" 2>/dev/null || true
        for ((i = 0; i < 50; i++)); do
            if ! _uu_alive "$pid"; then
                wait "$pid" 2>/dev/null || true
                rm -f "$prefix/nginx.pid"
                return 0
            fi
            sleep 0.1
        done
    done
    echo "uu_nginx_stop: nginx for $prefix (pid $pid) does not stop" >&2
    return 1
}

#!/usr/bin/env bash
# The updater's download phase on an emulated slow link (bench/latency-proxy.py in front of a
# private nginx), against curl fetching the same addresses one at a time over one keep-alive
# connection and curl with 8 connections, alternately round by round; prints each round, the
# medians, and for each goal its ratio and whether it holds.
#
#   bench/network.sh [BUILD_DIR]
#
# Environment: BENCH_DIR (default /tmp/uu-bench-net) holds the releases, reused when present;
# ROUNDS (default 5); DELAY_MS (default 25, each way) and RATE_MBIT (default 100, each way) for
# the emulated link; CASES (default "rtt-small rtt-medium loop-many https cut"); UPDATER_TIMEOUT
# (default 300 s, one run); STALL_S (default 30: the cut case gives up once nothing has gone
# downstream for that long and the updater has not finished); HTTPS_HTTP2=1 offers HTTP/2 on the
# TLS port; UPDATER_INI adds a line to the updater's settings (maxRequestsInFlight=4, say). Cases:
#   rtt-small   200 x 4 KiB through the link: updater / curl with 8 connections <= 0.7
#   rtt-medium  20 x 1 MiB through the link: updater / bandwidth floor <= 1.05
#   loop-many   2,000 x 4 KiB on loopback, no proxy: updater / curl one at a time <= 1.5
#   https       200 x 4 KiB on loopback, no proxy, caCertificates set: updater's time per file
#               over HTTPS / over HTTP <= 1.3, and at most 1 TCP connection over HTTPS
#   cut         1 x 50 MiB through the link, the proxy resetting the connection once at half:
#               the update finishes without a click, and the proxy sends at most 1.1 x the file
#               downstream in all
# The updater's time runs from its log line "Requesting the first of N files" to "Finished...",
# after its connection is open and the list fetched; curl's from its start to its end, connection
# set-up included (one round trip through the proxy).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bench_dir="${BENCH_DIR:-/tmp/uu-bench-net}"
rounds="${ROUNDS:-5}"
delay_ms="${DELAY_MS:-25}"
rate_mbit="${RATE_MBIT:-100}"
cases="${CASES:-rtt-small rtt-medium loop-many https cut}"
updater_timeout="${UPDATER_TIMEOUT:-300}"
stall_s="${STALL_S:-30}"

source "$root/scripts/lib/common.sh"
source "$root/scripts/lib/nginx.sh"
bin="$build/bin"
[ -x "$bin/update-utility" ] && [ -x "$bin/update-publisher" ] || uu_build "$build"
for need in curl python3 openssl; do
    command -v "$need" >/dev/null || { echo "$need is needed" >&2; exit 1; }
done
proxy_py="$root/bench/latency-proxy.py"

work=$(mktemp -d "${TMPDIR:-/tmp}/uu-bench-net.XXXXXX")
# The last run's updater logs (CASE-CONTENDER-ROUND.err) and, for https, nginx's access logs.
logs="$bench_dir/logs"
rm -rf "$logs"
mkdir -p "$logs"
run_name=updater
nginx_prefix="$work/nginx"
proxy_pid=""
updater_pid=""
cleanup() {
    [ -z "$updater_pid" ] || kill -TERM "$updater_pid" 2>/dev/null || true
    [ -z "$proxy_pid" ] || kill -TERM "$proxy_pid" 2>/dev/null || true
    uu_nginx_stop "$nginx_prefix" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# ---- releases -----------------------------------------------------------------------------

# make_release NAME COUNT SIZE: COUNT files of SIZE random bytes, published once.
make_release() {
    local name="$1" count="$2" size="$3" dir="$bench_dir/$1"
    [ -f "$dir/.complete" ] && return 0
    rm -rf "$dir"
    mkdir -p "$dir/release"
    echo "Publishing the $name release in $dir ..." >&2
    printf '#!/bin/sh\n' >"$dir/release/wqclient.exe"
    python3 - "$dir/release" "$count" "$size" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    sub = os.path.join(root, "d%02d" % (i % 20)) if count > 1 else root
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.dat" % i), "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n
PY
    "$bin/update-publisher" publish "$dir/release" --version 1.1 >"$dir/publish.log" 2>&1 \
        || { cat "$dir/publish.log" >&2; return 1; }
    touch "$dir/.complete"
}

# A test certificate authority and a certificate for 127.0.0.1, made once.
make_tls() {
    [ -f "$bench_dir/tls/server.pem" ] && return 0
    rm -rf "$bench_dir/tls"
    uu_make_test_tls "$bench_dir/tls" 3650
}

# ---- server and proxy ---------------------------------------------------------------------

# serve DIR [TLS_PORT]: nginx for DIR's release on $port; with TLS_PORT also over TLS there.
# Each request is logged with its connection's serial number, to count connections.
serve() {
    local dir="$1" tls_port="${2:-}" tls="$bench_dir/tls" h2=""
    uu_nginx_stop "$nginx_prefix" >/dev/null 2>&1 || true
    rm -rf "$nginx_prefix"
    mkdir -p "$nginx_prefix"
    port=$(uu_free_port)
    "$bin/update-publisher" nginx-config "$dir/release" --listen "127.0.0.1:$port" \
        --standalone "$nginx_prefix" >"$nginx_prefix/nginx.conf"
    sed -i -E 's|^([[:space:]]*)access_log[[:space:]].*;|\1log_format bench "$connection $status $body_bytes_sent $request_uri";\n\1access_log '"$nginx_prefix"'/access.log bench;|' \
        "$nginx_prefix/nginx.conf"
    if [ -n "$tls_port" ]; then
        [ "${HTTPS_HTTP2:-0}" = 1 ] && h2=" http2"
        sed -i -E "s|^([[:space:]]*listen[[:space:]]+127\.0\.0\.1:$port)[[:space:]]*;|\1;\n    listen 127.0.0.1:$tls_port ssl$h2;\n    ssl_certificate $tls/server.pem;\n    ssl_certificate_key $tls/server.key;|" \
            "$nginx_prefix/nginx.conf"
        grep -q "listen 127.0.0.1:$tls_port ssl" "$nginx_prefix/nginx.conf" \
            || { echo "no listen line to add TLS to in $nginx_prefix/nginx.conf" >&2; return 1; }
    fi
    grep -q 'access_log .* bench;' "$nginx_prefix/nginx.conf" \
        || { echo "no access_log line to change in $nginx_prefix/nginx.conf" >&2; return 1; }
    uu_nginx_start "$nginx_prefix"
}

# Distinct connections that carried the updater's requests (their queries begin with bv=) in
# nginx's access log since it was last emptied; the script's own checks are left out.
nginx_connections() { awk '$4 ~ /[?]bv=/ {print $1}' "$nginx_prefix/access.log" | sort -u | wc -l; }
# nginx opens its log for appending: emptying it in place is safe while it runs.
nginx_log_reset() { : >"$nginx_prefix/access.log"; }

# start_proxy LISTEN_PORT UPSTREAM_PORT [ARGS...]: a fresh proxy for one run.
start_proxy() {
    local listen="$1" upstream="$2" i
    shift 2
    rm -f "$work/proxy.port" "$work/proxy.stats"
    python3 "$proxy_py" --listen "127.0.0.1:$listen" --upstream "127.0.0.1:$upstream" \
        --ready-file "$work/proxy.port" --stats-file "$work/proxy.stats" "$@" \
        2>"$work/proxy.err" &
    proxy_pid=$!
    for ((i = 0; i < 200; i++)); do
        [ -s "$work/proxy.port" ] && return 0
        kill -0 "$proxy_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "the latency proxy did not start:" >&2
    cat "$work/proxy.err" >&2
    return 1
}

proxy_stat() { awk -v k="$1" '$1 == k {print $2}' "$work/proxy.stats"; }

stop_proxy() {
    [ -n "$proxy_pid" ] || return 0
    kill -TERM "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    proxy_pid=""
}

# ---- contenders ---------------------------------------------------------------------------

# The addresses the updater asks for, as a curl config (the release's names need no escapes).
file_urls() {
    local dir="$1" url="$2" out="$3" id="{00000000-0000-0000-0000-000000000000}"
    local jv nv type rest path
    read -r jv nv < <(_uu_list_version "$dir/release/synclist.syn.win")
    tail -n +3 "$dir/release/synclist.syn.win" | while read -r type rest; do
        path="${rest%,*}"
        [ -n "$path" ] || continue
        [ "$path" = wqclient.exe ] && continue
        printf 'url = "%s/wqsync/wqsync.php?bv=1&jv=%s&nv=%s&id=%s&c=f&os=win&dl=%s"\n' \
            "$url" "$jv" "$nv" "$id" "$path"
        printf 'output = "%s/%s"\n' "$out" "$path"
    done
}

median() { awk 'NF' | sort -n | awk '{a[NR]=$1} END {if (NR == 0) print "-"; else print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.3f", a / b}'; }

# run_updater DIR HOST [INI_LINES]: a fresh installation that lacks the release's files, updated
# from HOST. Sets r_time (download phase in seconds, or "-"), r_state (finished, exited, stalled,
# timeout) and r_why. With a proxy running, a run in which nothing has gone downstream for STALL_S
# seconds is ended as stalled.
run_updater() {
    local dir="$1" host="$2" extra="${3:-}" inst="$work/install" log="$work/updater.err"
    local start=$SECONDS last_bytes=-1 last_change=$SECONDS bytes tick=0
    rm -rf "$inst"
    mkdir -p "$inst"
    cp "$bin/update-utility" "$dir/release/wqclient.exe" "$inst/"
    printf '[General]\nupdateHost=%s\ntransferTimeout=120\n%s%s' "$host" "$extra" \
        "${UPDATER_INI:+$UPDATER_INI$'\n'}" >"$inst/update-utility.ini"
    [ -z "$extra" ] || cp "$bench_dir/tls/ca.pem" "$inst/"
    sync
    (cd "$inst" && exec env QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="updater.debug=true" \
        QT_MESSAGE_PATTERN='%{time process} %{message}' ./update-utility autostart \
        >/dev/null 2>"$log" </dev/null) &
    updater_pid=$!
    r_state=""
    while kill -0 "$updater_pid" 2>/dev/null; do
        sleep 0.2
        if grep -q '^ *[0-9.]* Finished\.\.\.$' "$log"; then
            r_state=finished
            break
        fi
        if ((SECONDS - start > updater_timeout)); then
            r_state=timeout
            break
        fi
        if [ -n "$proxy_pid" ] && ((++tick % 5 == 0)); then
            kill -USR1 "$proxy_pid" 2>/dev/null || true
            sleep 0.05
            bytes=$(proxy_stat bytes_down)
            if [ "$bytes" != "$last_bytes" ]; then
                last_bytes=$bytes
                last_change=$SECONDS
            elif ((SECONDS - last_change >= stall_s)); then
                r_state=stalled
                break
            fi
        fi
    done
    if [ "$r_state" = finished ]; then
        # It starts the client and quits right after.
        for ((tick = 0; tick < 100; tick++)); do
            kill -0 "$updater_pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    kill -TERM "$updater_pid" 2>/dev/null || true
    wait "$updater_pid" 2>/dev/null || true
    updater_pid=""
    # It may have finished and quit between two looks.
    if [ -z "$r_state" ] && grep -q '^ *[0-9.]* Finished\.\.\.$' "$log"; then
        r_state=finished
    fi
    [ -n "$r_state" ] || r_state=exited
    r_time=$(awk '/Requesting the first of/ {s=$1} /^ *[0-9.]+ Finished\.\.\.$/ {e=$1}
        END {if (s == "" || e == "") print "-"; else printf "%.3f\n", e - s}' "$log")
    r_why=$(grep -m1 -E 'ERROR|rror' "$log" | sed 's/^ *[0-9.]* //' | cut -c1-100 || true)
    cp "$log" "$logs/$run_name.err"
}

# run_curl CFG [CURL_ARGS...]: curl over the addresses of CFG; prints seconds, or "-" on failure.
run_curl() {
    local cfg="$1" out="$work/curl-out" start end
    shift
    rm -rf "$out"
    mkdir -p "$out"
    sync
    start=$EPOCHREALTIME
    if curl -s -g --fail --create-dirs "$@" -K "$cfg" 2>"$work/curl.err"; then
        end=$EPOCHREALTIME
        awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f\n", e - s}'
    else
        echo "curl failed: $(head -c 200 "$work/curl.err")" >&2
        echo "-"
    fi
}

# run_curl_resuming CFG: curl over the single address of CFG, started again after a failure (at
# most 4 times, 1 s apart), each time asking for what it lacks; prints seconds, or "-".
run_curl_resuming() {
    local cfg="$1" out="$work/curl-out" start end try
    rm -rf "$out"
    mkdir -p "$out"
    sync
    start=$EPOCHREALTIME
    for ((try = 1; try <= 4; try++)); do
        if curl -s -g --fail --create-dirs -C - -K "$cfg" 2>"$work/curl.err"; then
            end=$EPOCHREALTIME
            awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f\n", e - s}'
            return 0
        fi
        sleep 1
    done
    echo "curl failed: $(head -c 200 "$work/curl.err")" >&2
    echo "-"
}

# The reference for 8 connections. Debian 12's curl (7.88) has --parallel (7.66 and later);
# --parallel-immediate opens the 8 connections at once instead of waiting to learn whether the
# first could carry several streams, which over HTTP/1.1 it never can.
curl8=(--parallel --parallel-max 8 --parallel-immediate)

# ---- results ------------------------------------------------------------------------------

rows=()
# row CASE UPDATER REFERENCE RATIO GOAL HOLDS
row() { rows+=("$(printf '%-16s|%-14s|%-34s|%-8s|%-8s|%s' "$@")"); }
holds() { awk -v r="$1" -v g="$2" 'BEGIN {if (r == "-") print "misses"; else print (r <= g) ? "holds" : "misses"}'; }

link_args=(--delay-ms "$delay_ms" --rate-mbit "$rate_mbit")
link="D=${delay_ms} ms each way, ${rate_mbit} Mbit/s"

# case_link NAME RELEASE: updater, curl one at a time, curl with 8 connections through the
# proxy. Sets m_up, m_seq, m_par.
case_link() {
    local name="$1" dir="$bench_dir/$2" pport ups=() seqs=() pars=() i t c
    serve "$dir"
    pport=$(uu_free_port)
    file_urls "$dir" "http://127.0.0.1:$pport" "$work/curl-out" >"$work/urls.cfg"
    echo "== $name: $(grep -c '^url' "$work/urls.cfg") files of $2 through the proxy ($link)"
    for ((i = 1; i <= rounds; i++)); do
        start_proxy "$pport" "$port" "${link_args[@]}"
        run_name="$name-updater-$i"
        run_updater "$dir" "127.0.0.1:$pport"
        stop_proxy
        [ "$r_state" = finished ] && ups+=("$r_time")
        c=$(proxy_stat connections)
        start_proxy "$pport" "$port" "${link_args[@]}"
        t=$(run_curl "$work/urls.cfg")
        stop_proxy
        [ "$t" = - ] || seqs+=("$t")
        echo -n "  round $i: updater $r_time s ($r_state, $c conn)  curl-1 $t s ($(proxy_stat connections) conn)"
        start_proxy "$pport" "$port" "${link_args[@]}"
        t=$(run_curl "$work/urls.cfg" "${curl8[@]}")
        stop_proxy
        [ "$t" = - ] || pars+=("$t")
        echo "  curl-8 $t s ($(proxy_stat connections) conn)"
        [ "$r_state" = finished ] || echo "    updater: $r_state ${r_why}"
    done
    m_up=$(printf '%s\n' "${ups[@]}" | median)
    m_seq=$(printf '%s\n' "${seqs[@]}" | median)
    m_par=$(printf '%s\n' "${pars[@]}" | median)
    echo "  medians: updater $m_up s (${#ups[@]}/$rounds finished)  curl-1 $m_seq s  curl-8 $m_par s"
}

for name in $cases; do
    case "$name" in
        rtt-small)
            make_release s200x4k 200 4096
            case_link rtt-small s200x4k
            r=$(ratio "$m_up" "$m_par")
            row "rtt-small" "$m_up s" "curl-8 $m_par s, curl-1 $m_seq s" "$r" "<= 0.7" "$(holds "$r" 0.7)"
            ;;
        rtt-medium)
            make_release m20x1m 20 1048576
            case_link rtt-medium m20x1m
            # The floor: the file bytes at the link's rate, plus the first request's round trip.
            floor=$(awk -v b=$((20 * 1048576)) -v r="$rate_mbit" -v d="$delay_ms" \
                'BEGIN {printf "%.3f", b * 8 / (r * 1e6) + 2 * d / 1000}')
            echo "  floor: 20 MiB * 8 / ${rate_mbit} Mbit/s + 2 * ${delay_ms} ms = $floor s"
            r=$(ratio "$m_up" "$floor")
            row "rtt-medium" "$m_up s" "floor $floor s, curl-8 $m_par s" "$r" "<= 1.05" "$(holds "$r" 1.05)"
            ;;
        loop-many)
            make_release s2000x4k 2000 4096
            dir="$bench_dir/s2000x4k"
            serve "$dir"
            file_urls "$dir" "http://127.0.0.1:$port" "$work/curl-out" >"$work/urls.cfg"
            echo "== loop-many: 2,000 files of 4 KiB on loopback, no proxy"
            ups=() seqs=()
            for ((i = 1; i <= rounds; i++)); do
                run_name="loop-many-updater-$i"
                run_updater "$dir" "127.0.0.1:$port"
                [ "$r_state" = finished ] && ups+=("$r_time")
                t=$(run_curl "$work/urls.cfg")
                [ "$t" = - ] || seqs+=("$t")
                echo "  round $i: updater $r_time s ($r_state)  curl-1 $t s"
            done
            m_up=$(printf '%s\n' "${ups[@]}" | median)
            m_seq=$(printf '%s\n' "${seqs[@]}" | median)
            echo "  medians: updater $m_up s (${#ups[@]}/$rounds finished)  curl-1 $m_seq s"
            r=$(ratio "$m_up" "$m_seq")
            row "loop-many" "$m_up s" "curl-1 $m_seq s" "$r" "<= 1.5" "$(holds "$r" 1.5)"
            ;;
        https)
            make_release s200x4k 200 4096
            make_tls
            dir="$bench_dir/s200x4k"
            tport=$(uu_free_port)
            serve "$dir" "$tport"
            curl -sf -o /dev/null --cacert "$bench_dir/tls/ca.pem" "https://127.0.0.1:$tport/wqsync/wqsyncstart.php?x=1" \
                || { echo "the server does not answer over TLS" >&2; exit 1; }
            echo "== https: 200 files of 4 KiB on loopback, no proxy, over HTTP and over HTTPS (caCertificates=ca.pem)"
            plain=() tlsrun=() conns=()
            for ((i = 1; i <= rounds; i++)); do
                nginx_log_reset
                run_name="https-http-$i"
                run_updater "$dir" "127.0.0.1:$port"
                cp "$nginx_prefix/access.log" "$logs/$run_name.access.log"
                [ "$r_state" = finished ] && plain+=("$r_time")
                echo -n "  round $i: HTTP $r_time s ($r_state, $(nginx_connections) conn)"
                nginx_log_reset
                run_name="https-https-$i"
                run_updater "$dir" "https://127.0.0.1:$tport" "caCertificates=ca.pem"$'\n'
                cp "$nginx_prefix/access.log" "$logs/$run_name.access.log"
                [ "$r_state" = finished ] && tlsrun+=("$r_time")
                c=$(nginx_connections)
                conns+=("$c")
                echo "  HTTPS $r_time s ($r_state, $c conn)"
            done
            m_plain=$(printf '%s\n' "${plain[@]}" | median)
            m_tls=$(printf '%s\n' "${tlsrun[@]}" | median)
            max_conns=$(printf '%s\n' "${conns[@]}" | sort -n | tail -1)
            pf_plain=$(awk -v t="$m_plain" 'BEGIN {if (t == "-") print "-"; else printf "%.2f", t / 200 * 1000}')
            pf_tls=$(awk -v t="$m_tls" 'BEGIN {if (t == "-") print "-"; else printf "%.2f", t / 200 * 1000}')
            echo "  medians: HTTP $m_plain s ($pf_plain ms a file)  HTTPS $m_tls s ($pf_tls ms a file)  connections over HTTPS: ${conns[*]}"
            r=$(ratio "$m_tls" "$m_plain")
            row "https per file" "$pf_tls ms" "HTTP $pf_plain ms a file" "$r" "<= 1.3" "$(holds "$r" 1.3)"
            row "https conns" "$max_conns (most)" "connections in nginx's log" "-" "<= 1" \
                "$(awk -v c="$max_conns" 'BEGIN {print (c != "" && c <= 1) ? "holds" : "misses"}')"
            ;;
        cut)
            make_release l1x50m 1 $((50 * 1048576))
            dir="$bench_dir/l1x50m"
            size=$((50 * 1048576))
            serve "$dir"
            pport=$(uu_free_port)
            cut_args=("${link_args[@]}" --cut-after $((size / 2)) --cut-count 1)
            file_urls "$dir" "http://127.0.0.1:$pport" "$work/curl-out" >"$work/urls.cfg"
            echo "== cut: 1 file of 50 MiB through the proxy ($link), connection reset once after 25 MiB downstream"
            done_n=0 ups=() mults=() refs=() rmults=()
            for ((i = 1; i <= rounds; i++)); do
                start_proxy "$pport" "$port" "${cut_args[@]}"
                run_name="cut-updater-$i"
                run_updater "$dir" "127.0.0.1:$pport"
                stop_proxy
                m=$(awk -v b="$(proxy_stat bytes_down)" -v s="$size" 'BEGIN {printf "%.3f", b / s}')
                echo -n "  round $i: updater $r_state, $r_time s, sent $(proxy_stat bytes_down) B = ${m}x, $(proxy_stat connections) conn, $(proxy_stat cuts) cut"
                if [ "$r_state" = finished ]; then
                    done_n=$((done_n + 1))
                    ups+=("$r_time")
                    mults+=("$m")
                fi
                # A reference that resumes: curl started again, asking for the rest with a Range
                # (curl's own --retry would start the file over from byte 0).
                start_proxy "$pport" "$port" "${cut_args[@]}"
                t=$(run_curl_resuming "$work/urls.cfg")
                stop_proxy
                rm=$(awk -v b="$(proxy_stat bytes_down)" -v s="$size" 'BEGIN {printf "%.3f", b / s}')
                [ "$t" = - ] || { refs+=("$t"); rmults+=("$rm"); }
                echo "  curl -C -, started again: $t s, ${rm}x"
                [ "$r_state" = finished ] || echo "    updater: ${r_why:-no error line}"
            done
            m_up=$(printf '%s\n' "${ups[@]}" | median)
            m_mult=$(printf '%s\n' "${mults[@]}" | median)
            m_ref=$(printf '%s\n' "${refs[@]}" | median)
            m_rmult=$(printf '%s\n' "${rmults[@]}" | median)
            echo "  updater finished $done_n of $rounds; medians of the finished: $m_up s, ${m_mult}x; curl: $m_ref s, ${m_rmult}x"
            row "cut finishes" "$done_n/$rounds" "curl -C -, again: $m_ref s" "-" "all" \
                "$([ "$done_n" = "$rounds" ] && echo holds || echo misses)"
            row "cut bytes" "${m_mult}x" "curl ${m_rmult}x" "$m_mult" "<= 1.1" \
                "$([ "$done_n" = "$rounds" ] && holds "$m_mult" 1.1 || echo misses)"
            ;;
        *) echo "unknown case $name" >&2; exit 1 ;;
    esac
done

echo
echo "rounds: $rounds, link: $link"
printf '%-16s|%-14s|%-34s|%-8s|%-8s|%s\n' case updater reference ratio goal result
printf '%s\n' "${rows[@]}"

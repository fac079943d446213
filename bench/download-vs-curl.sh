#!/usr/bin/env bash
# Times the updater's download phase against curl fetching the same addresses one after another
# over one keep-alive connection, from the same private nginx on loopback, in one run: each is
# run alternately ROUNDS times; prints medians, the ratio and the updater's peak memory.
#
#   bench/download-vs-curl.sh [BUILD_DIR]
#
# Environment: BENCH_DIR (default /tmp/uu-bench-dl) holds the releases, ROUNDS (default 5),
# SMALL_FILES (default 1000) of SMALL_SIZE bytes (default 4096), BIG_FILE_MB (default 1024),
# CASES (default "small big packed"). Cases:
#   small   SMALL_FILES plain files
#   big     one plain file of BIG_FILE_MB
#   packed  one file of BIG_FILE_MB sent as a package (curl fetches the package, unpacks nothing)
# For big and packed, curl's output goes through md5sum too (curl | tee FILE | md5sum), since the
# updater digests what it writes.
# The updater's download phase runs from its log line "Requesting the first of N files" to
# "Finished..." (category "updater", stamped with QT_MESSAGE_PATTERN); curl's from its start to
# its end. Peak memory is the updater's maximum resident set size over the whole run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bench_dir="${BENCH_DIR:-/tmp/uu-bench-dl}"
rounds="${ROUNDS:-5}"
small_files="${SMALL_FILES:-1000}"
small_size="${SMALL_SIZE:-4096}"
big_mb="${BIG_FILE_MB:-1024}"
cases="${CASES:-small big packed}"

source "$root/scripts/lib/common.sh"
source "$root/scripts/lib/nginx.sh"
bin="$build/bin"
[ -x "$bin/update-utility" ] && [ -x "$bin/update-publisher" ] || uu_build "$build"
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

make_release() {
    local name="$1" dir="$bench_dir/$1"
    local stamp="$dir/.complete-$small_files-$small_size-$big_mb"
    [ -f "$stamp" ] && return 0
    rm -rf "$dir"
    mkdir -p "$dir/release"
    echo "Publishing the $name release in $dir ..." >&2
    local rel="$dir/release"
    printf '#!/bin/sh\n' >"$rel/wqclient.exe"
    case "$name" in
        small)
            python3 - "$rel" "$small_files" "$small_size" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    sub = os.path.join(root, "d%02d" % (i % 20))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.dat" % i), "wb") as f:
        f.write(os.urandom(size))
PY
            ;;
        big) head -c "$((big_mb * 1024 * 1024))" /dev/urandom >"$rel/big.dat" ;;
        packed)
            # Compressible, like most program files: random blocks of a small alphabet.
            python3 - "$rel/big.pak" "$big_mb" <<'PY'
import os, random, sys
path, mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
alphabet = bytes(range(32, 48))
block = bytes(rng.choice(alphabet) for _ in range(1 << 20))
with open(path, "wb") as f:
    for i in range(mb):
        k = rng.randrange(1 << 20)
        f.write(block[k:] + block[:k])
PY
            ;;
    esac
    "$bin/update-publisher" publish "$rel" --version 1.1 --type c='*.pak' >"$dir/publish.log" 2>&1 \
        || { cat "$dir/publish.log" >&2; return 1; }
    touch "$stamp"
}

# The addresses the updater asks for, as a curl config (the release's names need no escapes).
file_urls() {
    local dir="$1" url="$2" id="{00000000-0000-0000-0000-000000000000}"
    local jv nv type path
    read -r jv nv < <(_uu_list_version "$dir/release/synclist.syn.win")
    tail -n +3 "$dir/release/synclist.syn.win" | while read -r type rest; do
        path="${rest%,*}"
        [ -n "$path" ] || continue
        [ "$path" = wqclient.exe ] && continue
        case "$type" in c | e | v) c=t; out="$path.wqz" ;; *) c=f; out="$path" ;; esac
        printf 'url = "%s/wqsync/wqsync.php?bv=1&jv=%s&nv=%s&id=%s&c=%s&os=win&dl=%s"\n' \
            "$url" "$jv" "$nv" "$id" "$c" "$path"
        printf 'output = "%s/curl-out/%s"\n' "$dir" "$out"
    done
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# Runs the updater once in a fresh installation; prints "seconds peak_kib".
run_updater() {
    local dir="$1" host="$2" inst="$1/install"
    rm -rf "$inst"
    mkdir -p "$inst"
    cp "$bin/update-utility" "$inst/"
    cp "$dir/release/wqclient.exe" "$inst/"
    printf '[General]\nupdateHost=%s\ntransferTimeout=60\n' "$host" >"$inst/update-utility.ini"
    sync
    (cd "$inst" && QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="updater.debug=true" \
        QT_MESSAGE_PATTERN='%{time process} %{message}' \
        /usr/bin/time -f "PEAK %M" ./update-utility autostart >/dev/null 2>"$dir/updater.err") || true
    awk '/Requesting the first of/ {s=$1} /^ *[0-9.]+ Finished\.\.\.$/ {e=$1}
         /^PEAK/ {m=$2} END {if (s == "" || e == "") print "FAIL", m; else printf "%.3f %s\n", e - s, m}' \
        "$dir/updater.err"
}

# The updater digests every file it receives; for a single large file curl's side does the same
# work (curl URL | tee FILE | md5sum), for many small files it fetches over one connection.
run_curl() {
    local dir="$1" digest="$2" start end url out
    rm -rf "$dir/curl-out"
    mkdir -p "$dir/curl-out"
    (cd "$dir/curl-out" && mkdir -p $(sed -n 's|^output = "\(.*\)/[^/]*"$|\1|p' "$dir/urls.cfg" | sort -u))
    sync
    start=$(date +%s.%N)
    if [ "$digest" = 1 ]; then
        while read -r url && read -r out; do
            url=${url#url = \"} out=${out#output = \"}
            curl -s -g --fail "${url%\"}" | tee "${out%\"}" | md5sum >/dev/null
        done <"$dir/urls.cfg"
    else
        curl -s -g --fail -K "$dir/urls.cfg"
    fi
    end=$(date +%s.%N)
    echo "$start $end" | awk '{printf "%.3f\n", $2 - $1}'
}

prefix=$(mktemp -d "${TMPDIR:-/tmp}/uu-bench-nginx.XXXXXX")
trap 'uu_nginx_stop "$prefix" >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT

printf '%-8s %12s %12s %8s %14s\n' case updater_s curl_s ratio updater_peak
for name in $cases; do
    make_release "$name"
    dir="$bench_dir/$name"
    uu_nginx_stop "$prefix" >/dev/null 2>&1 || true
    port=$(uu_free_port)
    "$bin/update-publisher" nginx-config "$dir/release" --listen "127.0.0.1:$port" \
        --standalone "$prefix" >"$prefix/nginx.conf"
    uu_nginx_start "$prefix"
    file_urls "$dir" "http://127.0.0.1:$port" >"$dir/urls.cfg"
    ours=() theirs=() peaks=()
    for ((i = 0; i < rounds; i++)); do
        read -r t m < <(run_updater "$dir" "127.0.0.1:$port")
        [ "$t" != FAIL ] || { echo "the updater did not finish; see $dir/updater.err" >&2; exit 1; }
        ours+=("$t") peaks+=("$m")
        theirs+=("$(run_curl "$dir" "$([ "$name" = small ] && echo 0 || echo 1)")")
    done
    rm -rf "$dir/install" "$dir/curl-out"
    mo=$(printf '%s\n' "${ours[@]}" | median)
    mc=$(printf '%s\n' "${theirs[@]}" | median)
    mp=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)
    printf '%-8s %12s %12s %8s %11s KiB\n' "$name" "$mo" "$mc" \
        "$(awk -v a="$mo" -v b="$mc" 'BEGIN {printf "%.2f", a / b}')" "$mp"
    echo "  rounds: updater ${ours[*]} / curl ${theirs[*]}" >&2
done

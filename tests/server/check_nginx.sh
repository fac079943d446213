#!/usr/bin/env bash
# Checks the update server configuration (server/*.conf.in) against a private nginx on a free
# loopback port: a small release made here, a table of requests with the status and body each
# must get, keep-alive reuse, traversal refusals, and a switch to a new release by reload.
# Exit status: 0 all passed, 1 a check failed, 77 nginx or its set-misc module is missing.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/nginx.sh
source "$here/../../scripts/lib/nginx.sh"

nginx_bin=$(_uu_nginx_bin)
for need in "$nginx_bin" /usr/lib/nginx/modules/ndk_http_module.so \
    /usr/lib/nginx/modules/ngx_http_set_misc_module.so; do
    if [ ! -e "$need" ]; then
        echo "SKIP: $need is missing (apt-get install nginx-light libnginx-mod-http-set-misc)"
        exit 77
    fi
done
for tool in curl python3 md5sum sha256sum cmp; do
    command -v "$tool" >/dev/null || { echo "check_nginx: $tool is needed" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/uu-nginx-check.XXXXXX")
prefix="$tmp/nginx"
cleanup() {
    uu_nginx_stop "$prefix"
    uu_nginx_stop "$tmp/nginx-clash"
    rm -rf "$tmp"
}
trap cleanup EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

# ---- the releases ------------------------------------------------------------------------

# pack FILE: FILE.wqz = 4-byte big-endian length + zlib stream (nothing after the length when empty)
pack() {
    python3 -c 'import struct, sys, zlib
d = open(sys.argv[1], "rb").read()
open(sys.argv[1] + ".wqz", "wb").write(struct.pack(">I", len(d)) + (zlib.compress(d) if d else b""))' "$1"
}

# make_release DIR VERSION CLIENT_TEXT: files of every kind the tests ask for, the list, packages.
make_release() {
    local dir="$1" version="$2" client="$3" entry type path
    mkdir -p "$dir/bin" "$dir/notes" "$dir/data"
    printf '%s' "$client" > "$dir/wqclient.exe"
    head -c 3000 /dev/urandom > "$dir/bin/engine.dll"
    printf 'News of the release\r\n' > "$dir/notes/news.txt"
    printf '<p>Notes</p>' > "$dir/notes/notes.html"
    printf 'spaces and plus\n%.0s' {1..50} > "$dir/data/my file+1.txt"
    printf 'accented name' > "$dir/café.txt"
    printf 'a literal percent sign in the name' > "$dir/lit%2e.txt"
    printf 'query characters in the name' > "$dir/odd ?#&=.txt"
    : > "$dir/empty.dat"
    ln -s ../secret.txt "$dir/link.txt"
    ln -s .. "$dir/linkdir"
    {
        printf 'update list\n'
        printf 'Version %s\n' "$version"
        for entry in "u wqclient.exe" "c bin/engine.dll" "b notes/news.txt" "b notes/notes.html" "c data/my file+1.txt" \
            "u café.txt" "u lit%2e.txt" "u odd ?#&=.txt" "c empty.dat"; do
            type=${entry%% *}
            path=${entry#* }
            printf '%s %s,%s\n' "$type" "$path" "$(md5sum < "$dir/$path" | cut -c1-32)"
            [ "$type" = c ] && pack "$dir/$path"
        done
    } > "$dir/synclist.syn.win"
    pack "$dir/synclist.syn.win"
    # the head of a signature file; updaters that trust a key fetch it as a plain file
    printf 'update-utility signature 1\nlist-sha256 %s\n' \
        "$(sha256sum < "$dir/synclist.syn.win" | cut -c1-64)" > "$dir/synclist.syn.win.sig"
}

printf 'TOPSECRET\n' > "$tmp/secret.txt"
make_release "$tmp/release-3.12" 3.12 "client 3.12"

port=$(uu_free_port) || exit 1
uu_nginx_write_config "$tmp/release-3.12" "127.0.0.1:$port" "$prefix" || exit 1
uu_nginx_start "$prefix" || exit 1
base=$(uu_nginx_url "$prefix")

# ---- the request table -------------------------------------------------------------------

id='%7B12345678-9abc-def0-1234-56789abcdef0%7D'
start="/wqsync/wqsyncstart.php?bv=1&id=$id&c=t&os=win"
# per-file request of version 3.12: append "&c=t&os=win&dl=PATH" or "&c=f&os=win&dl=PATH"
v312="/wqsync/wqsync.php?bv=1&jv=3&nv=12&id=$id"
v313="/wqsync/wqsync.php?bv=1&jv=3&nv=13&id=$id"

marker="$tmp/marker"
printf 'WQI_SYNCLIST_ERROR' > "$marker"

# run_table RELEASE_DIR < rows of "STATUS|EXPECT|PATH_AND_QUERY". EXPECT is "-" (status only),
# "marker" (exactly the 18 marker bytes) or "file:REL" (exactly the bytes of RELEASE_DIR/REL).
# Every answer is also checked never to carry the secret that lies outside the release, and
# every 200 to be application/octet-stream with a Content-Length equal to its body.
run_table() {
    local release="$1" status expect url body="$tmp/body" head="$tmp/head" got want type length
    while IFS='|' read -r status expect url; do
        [ -z "$status" ] || [ "${status:0:1}" = "#" ] && continue
        got=$(curl -sg --path-as-is --max-time 10 -H 'Connection: Keep-Alive' \
            -D "$head" -o "$body" -w '%{http_code}' "$base$url")
        if [ "$got" != "$status" ]; then
            fail "$url: status $got, want $status"
            continue
        fi
        case "$expect" in
            -) want="" ;;
            marker) want="$marker" ;;
            file:*) want="$release/${expect#file:}" ;;
            *) fail "bad table row: $expect"; continue ;;
        esac
        if [ -n "$want" ] && ! cmp -s "$want" "$body"; then
            fail "$url: body differs from $expect ($(wc -c < "$body") bytes)"
            continue
        fi
        if grep -q TOPSECRET "$body"; then
            fail "$url: answered with the secret from outside the release"
            continue
        fi
        if [ "$status" = 200 ]; then
            type=$(tr -d '\r' < "$head" | sed -n 's/^[Cc]ontent-[Tt]ype: *//p')
            length=$(tr -d '\r' < "$head" | sed -n 's/^[Cc]ontent-[Ll]ength: *//p')
            if [ "$type" != application/octet-stream ] || [ "$length" != "$(wc -c < "$body")" ]; then
                fail "$url: Content-Type '$type', Content-Length '$length'"
                continue
            fi
        fi
        pass
    done
}

run_table "$tmp/release-3.12" <<EOF
# the list and files, packed and plain
200|file:synclist.syn.win.wqz|$start
200|file:synclist.syn.win.wqz|/wqsync/wqsyncstart.php
200|file:wqclient.exe|$v312&c=f&os=win&dl=wqclient.exe
200|file:bin/engine.dll.wqz|$v312&c=t&os=win&dl=bin/engine.dll
200|file:bin/engine.dll|$v312&c=f&os=win&dl=bin/engine.dll
200|file:notes/news.txt|$v312&c=f&os=win&dl=notes/news.txt
200|file:notes/notes.html|$v312&c=f&os=win&dl=notes/notes.html
200|file:empty.dat.wqz|$v312&c=t&os=win&dl=empty.dat
200|file:empty.dat|$v312&c=f&os=win&dl=empty.dat
200|file:synclist.syn.win.sig|$v312&c=f&os=win&dl=synclist.syn.win.sig
# encoded paths, decoded exactly once
200|file:data/my file+1.txt.wqz|$v312&c=t&os=win&dl=data/my%20file%2B1.txt
200|file:data/my file+1.txt.wqz|$v312&c=t&os=win&dl=data%2Fmy%20file%2b1.txt
200|file:café.txt|$v312&c=f&os=win&dl=caf%C3%A9.txt
200|file:café.txt|$v312&c=f&os=win&dl=caf%c3%a9.txt
200|file:odd ?#&=.txt|$v312&c=f&os=win&dl=odd%20%3F%23%26%3D.txt
200|file:lit%2e.txt|$v312&c=f&os=win&dl=lit%252e.txt
# another release's version: the marker, whatever the path
200|marker|/wqsync/wqsync.php?bv=1&jv=2&nv=12&id=$id&c=f&os=win&dl=wqclient.exe
200|marker|/wqsync/wqsync.php?bv=1&jv=3&nv=11&id=$id&c=f&os=win&dl=wqclient.exe
200|marker|/wqsync/wqsync.php?bv=1&jv=-3&nv=12&id=$id&c=t&os=win&dl=bin/engine.dll
200|marker|/wqsync/wqsync.php?bv=1&jv=3&nv=120&id=$id&c=f&os=win&dl=wqclient.exe
200|marker|/wqsync/wqsync.php?bv=1&nv=12&id=$id&c=f&os=win&dl=wqclient.exe
200|marker|/wqsync/wqsync.php?bv=1&jv=3&id=$id&c=f&os=win&dl=wqclient.exe
200|marker|$v313&c=f&os=win&dl=../secret.txt
# ".." segments, raw and encoded in every spelling
403|-|$v312&c=f&os=win&dl=../secret.txt
403|-|$v312&c=f&os=win&dl=..
403|-|$v312&c=f&os=win&dl=..%2Fsecret.txt
403|-|$v312&c=f&os=win&dl=..%2fsecret.txt
403|-|$v312&c=f&os=win&dl=%2e%2e/secret.txt
403|-|$v312&c=f&os=win&dl=%2E%2E%2Fsecret.txt
403|-|$v312&c=f&os=win&dl=.%2e/secret.txt
403|-|$v312&c=f&os=win&dl=bin/../../secret.txt
403|-|$v312&c=f&os=win&dl=bin/%2e%2e/%2e%2e/secret.txt
403|-|$v312&c=t&os=win&dl=bin/../engine.dll
# absolute paths, backslashes, drives
403|-|$v312&c=f&os=win&dl=/etc/passwd
403|-|$v312&c=f&os=win&dl=%2Fetc%2Fpasswd
403|-|$v312&c=f&os=win&dl=%5Cetc%5Cpasswd
403|-|$v312&c=f&os=win&dl=..%5Csecret.txt
403|-|$v312&c=f&os=win&dl=bin%5Cengine.dll
403|-|$v312&c=f&os=win&dl=C%3A/secret.txt
403|-|$v312&c=f&os=win&dl=c:secret.txt
# NUL and other control characters: no cutting ".wqz" off, no odd names
403|-|$v312&c=t&os=win&dl=wqclient.exe%00
403|-|$v312&c=f&os=win&dl=wqclient.exe%00.txt
403|-|$v312&c=f&os=win&dl=wqclient.exe%0A
# empty path or segments, "." segments
403|-|$v312&c=f&os=win&dl=
403|-|$v312&c=f&os=win
403|-|$v312&c=f&os=win&dl=./wqclient.exe
403|-|$v312&c=f&os=win&dl=bin//engine.dll
403|-|$v312&c=f&os=win&dl=bin/
# symbolic links inside the release are not followed: they look missing
404|-|$v312&c=f&os=win&dl=link.txt
404|-|$v312&c=f&os=win&dl=linkdir/secret.txt
# decoded once: a second layer of encoding, or overlong UTF-8, is only a strange name
404|-|$v312&c=f&os=win&dl=%252e%252e/secret.txt
404|-|$v312&c=f&os=win&dl=%252e%252e%252fsecret.txt
404|-|$v312&c=f&os=win&dl=%c0%ae%c0%ae/secret.txt
# missing files, directories, packages of files that have none
404|-|$v312&c=f&os=win&dl=missing.txt
404|-|$v312&c=t&os=win&dl=missing.dll
404|-|$v312&c=t&os=win&dl=notes/news.txt
404|-|$v312&c=f&os=win&dl=bin
# neither packed nor plain asked for
400|-|$v312&c=x&os=win&dl=wqclient.exe
400|-|$v312&os=win&dl=wqclient.exe
# nothing else serves anything
404|-|/
404|-|/synclist.syn.win.wqz
404|-|/wqclient.exe
404|-|/wqsync/
404|-|/wqsync/wqclient.exe
404|-|/wqsync/.package?dl=wqclient.exe
404|-|/wqsync/.file
404|-|/wqsync/wqsync.php/../../wqclient.exe
404|-|/wqsync/wqsync.php/x?bv=1&jv=3&nv=12&c=f&dl=wqclient.exe
EOF

# ---- keep-alive: one connection for a run of answers of every kind -----------------------

connects=$(curl -sg --max-time 20 -H 'Connection: Keep-Alive' -o /dev/null -o /dev/null -o /dev/null \
    -o /dev/null -o /dev/null -o /dev/null -w '%{http_code}:%{num_connects} ' \
    "$base$start" \
    "$base$v312&c=t&os=win&dl=bin/engine.dll" \
    "$base$v313&c=f&os=win&dl=wqclient.exe" \
    "$base$v312&c=f&os=win&dl=..%2Fsecret.txt" \
    "$base$v312&c=f&os=win&dl=missing.txt" \
    "$base$v312&c=f&os=win&dl=caf%C3%A9.txt")
if [ "$connects" = "200:1 200:0 200:0 403:0 404:0 200:0 " ]; then pass
else fail "keep-alive: status:new-connections per request were '$connects'"
fi

# ---- a second instance on a taken port fails, and says why -------------------------------

uu_nginx_write_config "$tmp/release-3.12" "127.0.0.1:$port" "$tmp/nginx-clash" >/dev/null
if clash=$(uu_nginx_start "$tmp/nginx-clash" 2>&1); then fail "second nginx on port $port started"
elif [[ $clash != *"Address already in use"* ]]; then fail "second nginx on port $port: unclear failure: $clash"
else pass
fi

# ---- a broken configuration is refused by reload and the running one keeps serving --------

cp "$prefix/nginx.conf" "$tmp/nginx.conf.good"
echo "no_such_directive;" >> "$prefix/nginx.conf"
if uu_nginx_reload "$prefix" 2>/dev/null; then fail "reload accepted a broken configuration"
else pass
fi
cp "$tmp/nginx.conf.good" "$prefix/nginx.conf"
run_table "$tmp/release-3.12" <<EOF
200|file:wqclient.exe|$v312&c=f&os=win&dl=wqclient.exe
EOF

# ---- publishing 3.13: a new folder, the root switched by reload ----------------------------

make_release "$tmp/release-3.13" 3.13 "client 3.13"
uu_nginx_write_config "$tmp/release-3.13" "127.0.0.1:$port" "$prefix" || exit 1
if uu_nginx_reload "$prefix"; then pass
else fail "reload onto release 3.13"
fi
run_table "$tmp/release-3.13" <<EOF
200|file:synclist.syn.win.wqz|$start
200|file:wqclient.exe|$v313&c=f&os=win&dl=wqclient.exe
200|file:bin/engine.dll.wqz|$v313&c=t&os=win&dl=bin/engine.dll
200|marker|$v312&c=f&os=win&dl=wqclient.exe
403|-|$v313&c=f&os=win&dl=..%2Frelease-3.12/wqclient.exe
EOF

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

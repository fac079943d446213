#!/usr/bin/env bash
# HTTPS: the release is served by nginx over TLS with a certificate from a test authority made
# here. Untrusted (no caCertificates), the updater fails the list request as a transport failure,
# stays open and writes nothing. Trusted (caCertificates=ca.pem in update-utility.ini), the same
# installation is updated in full and the client started. Usage: BIN_DIR [SOURCE_DIR]
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_start "$@"
command -v openssl >/dev/null || e2e_skip "openssl is missing (apt-get install openssl)"

release="$E2E_TMP/release"
tls="$E2E_TMP/tls"
e2e_make_release "$release" 3.12 || e2e_die "cannot publish the release"

# A certificate authority and a server certificate for 127.0.0.1 and localhost.
source "$E2E_SRC/scripts/lib/common.sh"
uu_make_test_tls "$tls" || e2e_die "cannot make the certificates"

# The publisher's standalone configuration, with TLS on its listen line.
port=$(uu_free_port) || e2e_die "no free port"
mkdir -p "$E2E_NGINX"
"$E2E_BIN/update-publisher" nginx-config "$release" --listen "127.0.0.1:$port" \
    --standalone "$E2E_NGINX" >"$E2E_NGINX/nginx.conf" || e2e_die "cannot write the nginx configuration"
sed -i -E "s|^([[:space:]]*listen[[:space:]]+127\.0\.0\.1:$port)[[:space:]]*;|\1 ssl;\n    ssl_certificate $tls/server.pem;\n    ssl_certificate_key $tls/server.key;|" \
    "$E2E_NGINX/nginx.conf"
grep -qE "listen[[:space:]]+127\.0\.0\.1:$port ssl;" "$E2E_NGINX/nginx.conf" \
    || e2e_die "no listen line to turn to TLS in $E2E_NGINX/nginx.conf"
uu_nginx_start "$E2E_NGINX" || e2e_die "cannot start the server"
E2E_HOST="127.0.0.1:$port"
E2E_URL="https://$E2E_HOST"
curl -sf -o /dev/null --cacert "$tls/ca.pem" "$E2E_URL/wqsync/wqsyncstart.php?x=1" \
    || e2e_die "the server does not hand out the list over TLS with the test authority"

# install_https DIR: an installation for the TLS server, an older readme.txt, no client.
install_https() {
    e2e_install "$1" || return 1
    sed -i "s|^updateHost=.*|updateHost=$E2E_URL|" "$1/update-utility.ini" &&
        printf 'Read me: an older release\n' >"$1/readme.txt"
}

# ---- untrusted: the system's authorities only ------------------------------------------------
inst="$E2E_TMP/untrusted"
install_https "$inst" || e2e_die "cannot prepare the installation"
# No automatic tries: the window says at once that it failed.
printf 'retries=0\n' >>"$inst/update-utility.ini"
before=$(cd "$inst" && find . -type f -exec md5sum {} + | LC_ALL=C sort -k2)

e2e_spawn_updater "$inst"
if e2e_wait_until "$E2E_UPDATER_TIMEOUT" grep -q "ERROR DOWNLOADING FILE:" "$E2E_ERR"; then
    e2e_pass "untrusted: the list request fails as a transport failure"
else
    e2e_fail "untrusted: the list request fails as a transport failure"
fi
e2e_check "untrusted: the failure is the server's certificate" \
    grep -qiE "ERROR DOWNLOADING FILE:.*(SSL|certificate)" "$E2E_ERR"
e2e_check "untrusted: the window says so, and that Update tries again (its log)" \
    e2e_wait_until 10 grep -qiE "Status: Could not get the list of files from the update server \(.*(SSL|certificate).*\)\. Press Update to try again\." "$E2E_LOG"
e2e_screenshot failure-status
# Back to idle with its window open: it is still there to be ended.
e2e_check "untrusted: the updater stays open after the failure" kill -0 "$E2E_UPDATER_PID"
kill -TERM "$E2E_UPDATER_PID" 2>/dev/null
e2e_wait_updater
cp "$E2E_ERR" "$E2E_TMP/untrusted.err"
e2e_check_equal "untrusted: the updater ended only when told to (SIGTERM)" 143 "$E2E_STATUS"
e2e_check "untrusted: no list stored" test ! -e "$inst/synclist.syn"
# Stopped from outside, it leaves its lock, which the next start takes over.
e2e_check_equal "untrusted: nothing written into the installation folder but the lock" "$before" \
    "$(cd "$inst" && find . -type f ! -name .update-utility.lock -exec md5sum {} + | LC_ALL=C sort -k2)"
e2e_check "untrusted: the full installer was not opened" test ! -e "$E2E_MARKERS/browser"
e2e_check_no_client

# ---- trusted: caCertificates names the test authority ---------------------------------------
inst="$E2E_TMP/trusted"
install_https "$inst" || e2e_die "cannot prepare the installation"
cp "$tls/ca.pem" "$inst/ca.pem"
printf 'caCertificates=ca.pem\n' >>"$inst/update-utility.ini"

e2e_run_updater "$inst"
e2e_stop_server

e2e_check_equal "trusted: exit status" 0 "$E2E_STATUS"
mapfile -t listed < <(e2e_listed "$release")
e2e_check_same "$release" "$inst" "${listed[@]}"
e2e_check_equal "trusted: one sync start and every file, all answered 200" \
    "$({ printf 'start 200\n'; printf 'file 200 %s\n' "${listed[@]}"; } | LC_ALL=C sort)" \
    "$(e2e_requests | awk '{ print $1, $2, $6 }' | sed 's/ $//' | LC_ALL=C sort)"
e2e_check_no_stored_list "$inst"
e2e_check_client "$inst" 3.12

e2e_finish "HTTPS"

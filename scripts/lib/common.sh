# Shared by the scripts: install what is missing on Debian 12, configure and build.

# Debian packages the project needs to build, test and run its demo.
UU_PACKAGES=(
    cmake g++ make pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
    libssl-dev zlib1g-dev
    xvfb xauth
    nginx-light libnginx-mod-http-set-misc
    curl procps time xdotool x11-utils imagemagick
    openssl python3
    clang libclang-rt-14-dev
)

uu_root() { cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd; }

uu_ensure_packages() {
    local missing=() pkg
    for pkg in "${UU_PACKAGES[@]}" "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    # The nginx package may start a system server on port 80; the project runs its own.
    if command -v service >/dev/null 2>&1; then $sudo service nginx stop >/dev/null 2>&1 || true; fi
}

# uu_build <build-dir> [extra cmake args...]
uu_build() {
    local dir="$1"; shift
    local werror=OFF
    [ -n "${CI:-}" ] && werror=ON
    cmake -S "$(uu_root)" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUU_WERROR="$werror" "$@"
    cmake --build "$dir" -j"$(nproc)"
}

# uu_make_test_tls DIR [DAYS]: a test certificate authority (DIR/ca.pem) and a server certificate
# for 127.0.0.1 and localhost signed by it (DIR/server.pem, DIR/server.key), made with openssl;
# its messages go to DIR/openssl.log, printed when it fails.
uu_make_test_tls() {
    local dir="$1" days="${2:-2}"
    mkdir -p "$dir" || return 1
    (
        cd "$dir" &&
            openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days "$days" \
                -subj "/CN=Update Utility test authority" -keyout ca.key -out ca.pem \
                -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" &&
            openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
                -subj "/CN=127.0.0.1" -keyout server.key -out server.csr &&
            printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
                "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >server.ext &&
            openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 4242 -days "$days" \
                -extfile server.ext -out server.pem
    ) >"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; return 1; }
}

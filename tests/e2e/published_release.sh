#!/usr/bin/env bash
# Published means served: a release in a folder whose path holds a blank, with names of every
# kind a list can carry. While it holds symbolic links, publishing fails naming each one and
# writes nothing. With the links replaced by copies it publishes; nginx, configured by the
# publisher, then answers every listed file and package with its exact bytes, and a fresh
# installation is brought in step with every request answered 200. A listed file turned into a
# link afterwards is refused alike by verify, by nginx-config and by the server (404).
# Usage: BIN_DIR [SOURCE_DIR]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_start "$@"
command -v iconv >/dev/null || e2e_die "iconv is needed"

release="$E2E_TMP/my release"
inst="$E2E_TMP/install"
publisher="$E2E_BIN/update-publisher"
types=(--type c='*.dll' --type c='*.dat' --type m='tools/*.exe' --type b='notes/*.txt'
    --type k='config/*.ini')

e2e_release_files "$release" 3.12 || e2e_die "cannot make the release"
mkdir -p "$release/maps" "$release/data/only/folders/below"
printf 'blank and plus\n' >"$release/data/my file+1.txt"
printf 'accented name\n' >"$release/data/café.txt"
printf 'a literal percent sign\n' >"$release/data/lit%2e.txt"
printf 'query characters\n' >"$release/data/odd ?#&=.txt"
printf 'a product file named like a package\n' >"$release/maps/world.wqz"
printf 'deep down\n' >"$release/data/only/folders/below/f.txt"
: >"$release/data/empty.dat"
# Links of every kind: to a file and a folder inside, out of the release, to nothing.
ln -s ../readme.txt "$release/data/readme-link.txt"
ln -s data "$release/data-alias"
ln -s /etc/hostname "$release/hostname.txt"
ln -s nowhere "$release/dangling.txt"

# ---- the links are refused, each by name, and nothing is written --------------------------

before=$(e2e_files "$release")
"$publisher" publish "$release" --release-version 3.12 "${types[@]}" \
    >"$E2E_TMP/publish.out" 2>"$E2E_TMP/publish.err"
e2e_check_equal "publishing a release that holds links fails" 1 "$?"
for link in data/readme-link.txt data-alias hostname.txt dangling.txt; do
    e2e_check "the error names $link" grep -qE "^  $link: a symbolic link" "$E2E_TMP/publish.err"
done
e2e_check_equal "nothing was written" "$before" "$(e2e_files "$release")"

# ---- as copies, every listed file is served ------------------------------------------------

rm "$release/data/readme-link.txt" "$release/data-alias" "$release/hostname.txt" \
    "$release/dangling.txt"
cp "$release/readme.txt" "$release/data/readme-link.txt"
cp -r "$release/data" "$release/data-alias"
cp /etc/hostname "$release/hostname.txt"
"$publisher" publish "$release" --release-version 3.12 "${types[@]}" \
    >"$E2E_TMP/publish.out" 2>"$E2E_TMP/publish.err" || cat "$E2E_TMP/publish.err" >&2
e2e_check "with copies instead of links it publishes" grep -q '^Published ' "$E2E_TMP/publish.out"
e2e_check "verify finds it complete" "$publisher" verify "$release"
e2e_serve "$release" || e2e_die "cannot start the server"

# As the updater sends a path: UTF-8, percent-encoded, "/" kept.
url_path() {
    local LC_ALL=C text="$1" out="" c i
    for ((i = 0; i < ${#text}; i++)); do
        c=${text:i:1}
        case "$c" in
            [A-Za-z0-9._~/-]) out+="$c" ;;
            *) printf -v c '%%%02X' "'$c" && out+="$c" ;;
        esac
    done
    printf '%s' "$out"
}

# The list file is Latin-1, the names on disk UTF-8.
mapfile -t lines < <(sed -n '3,$p' "$release/synclist.syn.win" | iconv -f ISO-8859-1 -t UTF-8)
listed=()
served=0
for line in "${lines[@]}"; do
    type=${line:0:1}
    path=${line:2}
    path=${path%,*}
    listed+=("$path")
    query="c=f"
    expected="$release/$path"
    case "$type" in c | e | v) query="c=t" expected="$release/$path.wqz" ;; esac
    got=$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' \
        "$E2E_URL/wqsync/wqsync.php?bv=1&jv=3&nv=12&$query&os=win&dl=$(url_path "$path")")
    if [ "$got" = 200 ] && cmp -s "$expected" "$E2E_TMP/body"; then
        served=$((served + 1))
    else
        e2e_fail "$path ($query) is served: status $got"
    fi
done
e2e_check "the list names the awkward files too" e2e_matches "${listed[*]}" "data/odd \?#&=\.txt"
e2e_check "maps/world.wqz is listed" e2e_matches "${listed[*]}" "maps/world\.wqz"
e2e_check_equal "every listed file is served with its exact bytes" "${#lines[@]}" "$served"

# ---- a fresh installation is brought in step -------------------------------------------------

e2e_install "$inst" || e2e_die "cannot prepare the installation"
e2e_run_updater "$inst"
e2e_check_equal "the updater's exit status" 0 "$E2E_STATUS"
for path in "${listed[@]}"; do
    e2e_check "$path equals the release's" cmp -s "$release/$path" "$inst/$path"
done
e2e_check_equal "every request of the updater was answered 200" "" \
    "$(e2e_requests | grep -v '^start 200 \|^file 200 ')"

# ---- a listed file turned into a link: refused on both sides -----------------------------

mv "$release/readme.txt" "$release/readme.orig"
ln -s readme.orig "$release/readme.txt"
"$publisher" verify "$release" >/dev/null 2>"$E2E_TMP/verify.err"
e2e_check_equal "verify fails" 1 "$?"
e2e_check "verify names the link" grep -qF "  readme.txt: listed, but a symbolic link" \
    "$E2E_TMP/verify.err"
e2e_check "nginx-config refuses it" e2e_not "$publisher" nginx-config "$release"
e2e_check_equal "nginx does not follow it" 404 "$(curl -s -o /dev/null -w '%{http_code}' \
    "$E2E_URL/wqsync/wqsync.php?bv=1&jv=3&nv=12&c=f&os=win&dl=readme.txt")"
e2e_stop_server

e2e_finish "published release"

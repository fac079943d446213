#!/usr/bin/env bash
# Times the updater's directory scan against md5sum over the same files, warm cache, in one
# run: each is run alternately ROUNDS times; prints medians, the ratio and peak memory.
#
#   bench/scan-vs-md5sum.sh [BUILD_DIR]
#
# Environment: BENCH_DIR (default /tmp/uu-bench-scan) holds the generated tree,
# ROUNDS (default 5), SMALL_FILES (default 5000, about 1 GB), BIG_FILE_MB (default 1024).
# Three cases: the tree of mixed files, the one big file, and both together.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bench_dir="${BENCH_DIR:-/tmp/uu-bench-scan}"
rounds="${ROUNDS:-5}"
small_files="${SMALL_FILES:-5000}"
big_mb="${BIG_FILE_MB:-1024}"

source "$root/scripts/lib/common.sh"
[ -x "$build/bench/bench_scan" ] || uu_build "$build"

make_tree() {
    local dir="$1"
    [ -f "$dir/.complete-$small_files-$big_mb" ] && return 0
    rm -rf "$dir"; mkdir -p "$dir/tree" "$dir/big"
    echo "Building a tree of $small_files mixed files and one ${big_mb} MB file in $dir ..." >&2
    python3 - "$dir/tree" "$small_files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
block = os.urandom(1 << 20)
for i in range(count):
    sub = os.path.join(root, "d%02d" % (i % 40), "s%d" % (i % 7))
    os.makedirs(sub, exist_ok=True)
    # Mostly small files, some up to 1 MiB: about 190 KB each on average.
    size = rng.choice([0, 100, 2000, 16000, 60000, 250000, 1000000])
    with open(os.path.join(sub, "f%05d.bin" % i), "wb") as f:
        f.write(block[:size])
PY
    head -c "$((big_mb * 1024 * 1024))" /dev/urandom > "$dir/big/big.bin"
    touch "$dir/.complete-$small_files-$big_mb"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# Prints "seconds peak_kib" for a command.
measure() {
    local out
    out=$( { /usr/bin/time -f "TIME %e %M" "$@" >/dev/null; } 2>&1 | grep '^TIME' )
    echo "$out" | awk '{print $2, $3}'
}

run_case() {
    local label="$1" dir="$2"
    # Warm the cache once; the machine has room for all of it.
    find "$dir" -type f -not -name '.*' -print0 | xargs -0 cat > /dev/null
    local ours=() theirs=() ours_mem=() r
    for ((r = 0; r < rounds; r++)); do
        read -r t m < <(measure "$build/bench/bench_scan" "$dir"); ours+=("$t"); ours_mem+=("$m")
        read -r t m < <(measure sh -c "find '$dir' -type f -not -name '.*' -print0 | xargs -0 md5sum"); theirs+=("$t")
    done
    local o t mem
    o=$(printf '%s\n' "${ours[@]}" | median)
    t=$(printf '%s\n' "${theirs[@]}" | median)
    mem=$(printf '%s\n' "${ours_mem[@]}" | sort -n | tail -1)
    awk -v l="$label" -v o="$o" -v t="$t" -v m="$mem" 'BEGIN {
        printf "%-28s scan %7.3fs  md5sum %7.3fs  ratio %.3f  scan peak memory %.1f MiB\n", l, o, t, o / t, m / 1024 }'
}

make_tree "$bench_dir"
echo "rounds: $rounds (medians), cores: $(nproc)"
run_case "$small_files mixed files" "$bench_dir/tree"
run_case "one ${big_mb} MB file" "$bench_dir/big"
run_case "both together" "$bench_dir"

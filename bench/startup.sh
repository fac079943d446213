#!/usr/bin/env bash
# Times the updater's launch-only path: nothing to update and the client present, so it starts
# the client at once and quits. Measures from the updater's start to the client's start (the
# client writes bash's $EPOCHREALTIME into a file) and prints the median of ROUNDS runs, and
# also the updater's whole run time and peak memory.
#
#   bench/startup.sh [BUILD_DIR]
#
# Environment: ROUNDS (default 15), QT_QPA_PLATFORM (default offscreen).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
rounds="${ROUNDS:-15}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

source "$root/scripts/lib/common.sh"
[ -x "$build/bin/update-utility" ] || uu_build "$build"

inst=$(mktemp -d "${TMPDIR:-/tmp}/uu-bench-startup.XXXXXX")
trap 'rm -rf "$inst"' EXIT
cp "$build/bin/update-utility" "$inst/"
# No server is needed: the updater must not contact one on this path.
printf '[General]\nupdateHost=127.0.0.1:9\n' >"$inst/update-utility.ini"
printf '#!/bin/bash\necho "$EPOCHREALTIME" >"%s/started"\n' "$inst" >"$inst/wqclient.exe"
chmod +x "$inst/wqclient.exe"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

launch=() whole=() peak=()
cd "$inst"
./update-utility >/dev/null 2>&1 || true # warm the cache
for ((i = 0; i < rounds; i++)); do
    rm -f started
    start=$EPOCHREALTIME
    /usr/bin/time -f "%e %M" -o time.out ./update-utility >/dev/null 2>&1
    end=$EPOCHREALTIME
    w=0
    while [ ! -s started ] && [ "$w" -lt 200 ]; do sleep 0.01; w=$((w + 1)); done
    [ -s started ] || { echo "the client was not started" >&2; exit 1; }
    [ ! -e synclist.syn ] || { echo "the updater left a synclist.syn" >&2; exit 1; }
    launch+=("$(awk -v s="$start" '{printf "%.1f", ($1 - s) * 1000}' started)")
    whole+=("$(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", (e - s) * 1000}')")
    peak+=("$(awk '{print $2}' time.out)")
done
printf 'start to client start: median %s ms (runs: %s)\n' \
    "$(printf '%s\n' "${launch[@]}" | median)" "${launch[*]}"
printf 'whole run (to exit):   median %s ms\n' "$(printf '%s\n' "${whole[@]}" | median)"
printf 'peak memory:           %s KiB\n' "$(printf '%s\n' "${peak[@]}" | sort -n | tail -1)"

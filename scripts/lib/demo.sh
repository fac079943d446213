# shellcheck shell=bash
# The pieces of scripts/demo: the sample release, the outdated installation, the updater run
# (in a window, under a virtual X server with screenshots, or offscreen) and the report.

DEMO_TIMEOUT=${DEMO_TIMEOUT:-60}   # seconds the updater may take before the demo gives up
DEMO_BIG_MB=${DEMO_BIG_MB:-8}      # size in MB of the release's two big files
DEMO_FAILURE=""

demo_step() {
    printf '\n==> %s\n' "$*"
}

# demo_release_files DIR VERSION WORK: the sample client's files. wqclient.exe and the setup
# program tools/setup.exe are shell scripts that append a line to WORK/client-started.txt and
# WORK/setup-ran.txt.
demo_release_files() {
    local dir="$1" version="$2" work="$3"
    mkdir -p "$dir/bin" "$dir/config" "$dir/data" "$dir/notes" "$dir/tools" "$dir/videos"
    cat >"$dir/wqclient.exe" <<EOF
#!/bin/sh
echo "Sample Client $version started at \$(date +%T) in \$(pwd)" >>"$work/client-started.txt"
EOF
    cat >"$dir/tools/setup.exe" <<EOF
#!/bin/sh
echo "tools/setup.exe of release $version ran at \$(date +%T) in \$(pwd) and registered the new engine" >>"$work/setup-ran.txt"
EOF
    head -c 300000 /dev/urandom >"$dir/bin/engine.dll"
    # Two big files, one fetched before the notice and one after it.
    head -c "$((DEMO_BIG_MB * 1024 * 1024))" /dev/urandom >"$dir/data/music.ogg"
    head -c "$((DEMO_BIG_MB * 1024 * 1024))" /dev/urandom >"$dir/videos/intro.ogv"
    printf 'Level 1: the meadow, with the new bridge\n' >"$dir/data/level1.dat"
    printf 'Level 2: the castle\n' >"$dir/data/level2.dat"
    cat >"$dir/notes/news.txt" <<EOF
Welcome to Sample Client $version!

What's new:
  - a faster engine
  - a second level: the castle
  - the bridge in the meadow is open again

Have fun!
EOF
    printf '[options]\nmusic=on\nvolume=70\n' >"$dir/config/options.ini"
    printf 'Sample Client: read me first.\n' >"$dir/readme.txt"
}

# demo_installation DIR RELEASE WORK: release 1.0 of the sample client, as a user has it: older
# client, engine and level, no news, no level 2, options of the user's own, a saved game.
demo_installation() {
    local dir="$1" release="$2" work="$3"
    mkdir -p "$dir/bin" "$dir/config" "$dir/data" "$dir/saves"
    demo_release_files "$work/release-1.0" 1.0 "$work"
    (cd "$work/release-1.0" && cp --parents wqclient.exe bin/engine.dll readme.txt "$dir")
    printf 'Level 1: the meadow\n' >"$dir/data/level1.dat"
    printf '[options]\nmusic=off\nvolume=30\n' >"$dir/config/options.ini"
    printf 'saved game: level 1, 3 stars\n' >"$dir/saves/slot1.sav"
    rm -rf "$work/release-1.0"
}

# demo_snapshot DIR: "digest path" of every file below DIR, sorted by path.
demo_snapshot() {
    (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | while IFS= read -r f; do
        printf '%s %s\n' "$(md5sum <"$f" | cut -c1-32)" "$f"
    done)
}

# demo_run_updater INST WORK: runs `update-utility autostart` in INST and waits for it, at most
# DEMO_TIMEOUT seconds. Returns non-zero, with DEMO_FAILURE set, when it did not end well.
demo_run_updater() {
    local inst="$1" work="$2" status=0
    : >"$work/updater.log"
    # The updater's debug lines (the notice's text, the programs it starts, errors) go to its log.
    export QT_LOGGING_RULES="${QT_LOGGING_RULES:-updater.debug=true}"
    local mode="${DEMO_MODE:-}"
    if [ -z "$mode" ]; then
        if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then mode=window
        elif command -v xvfb-run >/dev/null && command -v xdotool >/dev/null; then mode=xvfb
        else mode=offscreen
        fi
    fi
    if [ "$mode" = window ]; then
        demo_step "Running update-utility autostart in its window; close the notice once you have read it"
        (cd "$inst" && timeout -k 5 "$DEMO_TIMEOUT" ./update-utility autostart) \
            >>"$work/updater.log" 2>&1 || status=$?
    elif [ "$mode" = xvfb ]; then
        demo_step "Running update-utility autostart in a virtual X server (no display here); screenshots go to $work"
        # xvfb-run keeps its temp files in the work folder; the search for a free display
        # starts at a random number, so that runs at the same time do not race for one.
        mkdir -p "$work/xvfb-run"
        # shellcheck disable=SC2016 # the inner shell expands its own arguments
        DEMO_TIMEOUT="$DEMO_TIMEOUT" TMPDIR="$work/xvfb-run" xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1024x768x24" \
            bash -c 'source "$1" && demo_run_with_screenshots "$2" "$3"' _ \
            "${BASH_SOURCE[0]}" "$inst" "$work" || status=$?
        rm -rf "$work/xvfb-run"
    else
        demo_step "Running update-utility autostart offscreen (no window)"
        (cd "$inst" && QT_QPA_PLATFORM=offscreen timeout -k 5 "$DEMO_TIMEOUT" ./update-utility autostart) \
            >>"$work/updater.log" 2>&1 || status=$?
    fi
    echo "    what update-utility wrote (also in $work/updater.log):"
    grep -v "XDG_RUNTIME_DIR\|propagateSizeHints" "$work/updater.log" | sed 's/^/    | /' || true
    case "$status" in
        0) echo "    update-utility ended with status 0" ;;
        124 | 137) DEMO_FAILURE="update-utility did not end within $DEMO_TIMEOUT s and was stopped; its lines above may tell why (when it cannot reach the server its window just stays open)" ;;
        125) DEMO_FAILURE="update-utility showed an error box (see the screenshot) and was stopped" ;;
        126) DEMO_FAILURE="the virtual X server did not start" ;;
        *) DEMO_FAILURE="update-utility ended with status $status" ;;
    esac
    [ -z "$DEMO_FAILURE" ]
}

# Under the virtual X server: starts the updater, photographs its window and the notice box
# once they have been on screen for a moment, closes the notice the finished run waits for, and
# stops it (status 125) when an error box waits for an answer.
demo_run_with_screenshots() {
    local inst="$1" work="$2" pid window=0 notice=0 start=$SECONDS
    if ! xdotool getdisplaygeometry >/dev/null 2>&1; then
        echo "The virtual X server on display $DISPLAY does not answer." >>"$work/updater.log"
        return 126
    fi
    (cd "$inst" && exec timeout -k 5 "$DEMO_TIMEOUT" ./update-utility autostart) \
        >>"$work/updater.log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        if xdotool search --onlyvisible --name '^Error Updating' >/dev/null 2>&1; then
            sleep 0.3
            import -window root "$work/screenshot-error.png" 2>/dev/null
            kill -TERM "$pid" 2>/dev/null
            wait "$pid"
            return 125
        fi
        # The finished run waits for its notice to be closed: the notice is all that is left.
        local last
        last=$(xdotool search --onlyvisible --name '^Update Utility$' 2>/dev/null | head -n 1)
        if [ -n "$last" ] && ! xdotool search --onlyvisible --name '^Update Utility - ' >/dev/null 2>&1; then
            [ -e "$work/screenshot-2-notice.png" ] || import -window root "$work/screenshot-2-notice.png" 2>/dev/null
            xdotool key --window "$last" Return 2>/dev/null
        # The notice box has no title of its own: it is the program's second window.
        elif [ "$(xdotool search --onlyvisible --class '^update-utility$' 2>/dev/null | wc -l)" -ge 2 ]; then
            notice=$((notice + 1))
            [ "$notice" = 3 ] && import -window root "$work/screenshot-2-notice.png" 2>/dev/null
        elif xdotool search --onlyvisible --name '^Update Utility' >/dev/null 2>&1; then
            window=$((window + 1))
            [ "$window" = 5 ] && import -window root "$work/screenshot-1-updating.png" 2>/dev/null
        fi
        # Shortly before the time-out ends it: how it looks when it does not get anywhere.
        if [ $((SECONDS - start)) -ge $((DEMO_TIMEOUT - 2)) ] && [ ! -e "$work/screenshot-stuck.png" ]; then
            import -window root "$work/screenshot-stuck.png" 2>/dev/null
        fi
        sleep 0.1
    done
    wait "$pid"
}

# demo_report RELEASE INST WORK: each file's fate, the programs' lines, the screenshots.
demo_report() {
    local release="$1" inst="$2" work="$3" path type before after want what note digest line
    declare -A old new listed
    while read -r digest path; do old[$path]=$digest; done <"$work/before.txt"
    while read -r digest path; do new[$path]=$digest; done < <(demo_snapshot "$inst")
    while IFS= read -r line; do
        line=${line%$'\r'}
        type=${line%% *} path=${line#* } path=${path%,*}
        listed[$path]=$type
    done < <(sed -n '3,$p' "$release/synclist.syn.win")

    echo "In $inst:"
    while IFS= read -r path; do
        case "$path" in update-utility | update-utility.ini) continue ;; esac
        before=${old[$path]:-} after=${new[$path]:-} note=""
        if [ -n "${listed[$path]:-}" ]; then
            type=${listed[$path]}
            want=$(md5sum <"$release/$path" | cut -c1-32)
            note="type $type"
            if [ "$before" = "$want" ]; then what="unchanged"
            elif [ "$after" = "$want" ] && [ -z "$before" ]; then what="added"
            elif [ "$after" = "$want" ]; then what="replaced"
            elif [ "$after" = "$before" ] && [ "$type" = k ]; then
                what="kept" note="type k: the user's own version stays; only fetched when missing"
            else what="NOT UPDATED"
            fi
        elif [ -z "$before" ]; then what="new" note="not in the release"
        elif [ -z "$after" ]; then what="REMOVED" note="not in the release"
        elif [ "$before" = "$after" ]; then what="untouched" note="not in the release"
        else what="CHANGED" note="not in the release"
        fi
        printf '  %-10s %-22s (%s)\n' "$what" "$path" "$note"
    done < <(printf '%s\n' "${!old[@]}" "${!new[@]}" "${!listed[@]}" | LC_ALL=C sort -u)

    local file
    for file in setup-ran.txt client-started.txt; do
        # Programs are started detached: give them a moment to write.
        for _ in $(seq 50); do [ -s "$work/$file" ] && break; sleep 0.1; done
        if [ -s "$work/$file" ]; then
            echo "$work/$file:"
            sed 's/^/    /' "$work/$file"
        else
            echo "$work/$file: not written (the program did not run)"
        fi
    done
    for file in "$work"/screenshot-*.png; do
        [ -e "$file" ] && echo "Screenshot: $file"
    done
    return 0
}

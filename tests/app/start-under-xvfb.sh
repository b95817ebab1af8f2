#!/bin/bash
# Starts the real program on a virtual X server and checks that its window comes up
# with its title, then ends it.
set -euo pipefail
program="$1"
title="$2"
if ! command -v xvfb-run >/dev/null || ! command -v xwininfo >/dev/null; then
    echo "xvfb-run and xwininfo are needed (Debian packages xvfb, x11-utils)" >&2
    exit 1
fi
export QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
    program="$1"; title="$2"
    "$program" & pid=$!
    for _ in $(seq 1 100); do
        if xwininfo -root -tree | grep -qF "\"$title\""; then
            echo "window up: $title"
            kill "$pid"; wait "$pid" 2>/dev/null || true
            exit 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid"; echo "the program ended before its window came up ($?)" >&2; exit 1
        fi
        sleep 0.1
    done
    echo "no window titled \"$title\" within 10 s" >&2
    kill "$pid"; exit 1
' start-under-xvfb "$program" "$title"

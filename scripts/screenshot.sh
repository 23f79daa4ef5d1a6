#!/usr/bin/env bash
# Takes the screenshot shown in the README and the metainfo: the real window
# on a virtual X display, with a small backup made here opened and ready to
# extract. Usage: scripts/screenshot.sh BUILD_DIR [OUTPUT.png]
# (default output: dist/screenshot.png).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: screenshot.sh BUILD_DIR [OUTPUT.png]}
build=$(cd "$build" && pwd -P) || exit 1
output=${2:-$root/dist/screenshot.png}
program="$build/app/diradad-evizad"

for tool in Xvfb xdotool import python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "screenshot: $tool is needed (scripts/setup.sh)"; exit 1; }
done
[ -x "$program" ] || { echo "screenshot: $program is not built"; exit 1; }

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "screenshot: $*"
    exit 1
}

files="$work/files"
mkdir -p "$files/wp-content/uploads/2024/01"
printf '<?php // Silence.\n' >"$files/index.php"
printf 'CREATE TABLE wp_posts (id INT);\n' >"$files/database.sql"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 64)' >"$files/wp-content/uploads/2024/01/header.jpg"
python3 "$root/tests/support/write_plain_archive.py" "$files" "$work/site.2024-01-01.wpress" \
    . index.php "" database.sql wp-content/uploads/2024/01 header.jpg || fail "could not write the archive"

exec 3>"$work/display.txt"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
    [ -s "$work/display.txt" ] && break
    sleep 0.1
done
[ -s "$work/display.txt" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display.txt")"

wait_window() { # wait_window TITLE
    for _ in $(seq 100); do
        xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# Started on the backup, as opening it in a file manager does.
QT_QPA_PLATFORM=xcb "$program" "$work/site.2024-01-01.wpress" >"$work/app.log" 2>&1 &
app_pid=$!
wait_window "Diradad EVIZAD" || fail "the window did not appear"
window=$(xdotool search --onlyvisible --name '^Diradad EVIZAD$' | head -n1)
xdotool windowfocus --sync "$window" 2>/dev/null
sleep 1

mkdir -p "$(dirname "$output")"
import -window "$window" -strip "png:$output" || fail "could not take the screenshot"
echo "screenshot: $output"

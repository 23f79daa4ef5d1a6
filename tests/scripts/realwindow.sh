#!/usr/bin/env bash
# Drives the real window on a virtual X display: File > Open backup, the
# folder choice and Extract, on an archive made here; then the window started
# on the archive as a file manager starts it (its class and icon for the task
# bar, a destination wider than the screen), and on a missing file. Checks the
# extracted files and the file manager hand-off, and saves screenshots under
# the build directory. Usage: realwindow.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

build=${1:?usage: realwindow.sh BUILD_DIR}
build=$(cd "$build" && pwd -P) || exit 1
program="$build/app/diradad-evizad"

for tool in Xvfb xdotool; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: realwindow: $tool is not installed"
        exit 77
    fi
done
for tool in python3 import xprop; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "FAIL: realwindow: $tool is needed to make the archive, read the window's icon and take the screenshots"
        exit 1
    fi
done
if [ ! -x "$program" ]; then
    echo "FAIL: realwindow: $program is not built"
    exit 1
fi

work="$build/realwindow"
rm -rf "$work"
mkdir -p "$work/bin" "$work/out" "$work/expected/wp-content/uploads"

xvfb_pid=""
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT

fail() {
    echo "FAIL: realwindow: $*"
    if [ -n "${DISPLAY:-}" ] && [ -n "$xvfb_pid" ]; then
        import -window root "$work/failure.png" 2>/dev/null && echo "screenshot at failure: $work/failure.png"
    fi
    exit 1
}

# The archive: three entries, one of them two folders deep, then the end marker.
printf 'hello from the root\n' >"$work/expected/readme.txt"
printf 'CREATE TABLE wp_posts (id INT);\n' >"$work/expected/database.sql"
head -c 50000 /dev/urandom >"$work/expected/wp-content/uploads/photo.bin"
python3 "$root/tests/support/write_plain_archive.py" "$work/expected" "$work/site.wpress" \
    . readme.txt "" database.sql wp-content/uploads photo.bin || fail "could not write the archive"

# Stands in for the desktop's opener and notes what it was asked to show.
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >"$work/opened.txt"
EOF
chmod +x "$work/bin/xdg-open"

# A display of our own: Xvfb picks a free number and reports it. It must
# not reset when the last window closes: a program started then finds no
# display.
exec 3>"$work/display.txt"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
    [ -s "$work/display.txt" ] && break
    sleep 0.1
done
[ -s "$work/display.txt" ] || fail "Xvfb did not start (see $work/xvfb.log)"
export DISPLAY=":$(head -n1 "$work/display.txt")"
echo "realwindow: display $DISPLAY"

# Waits until a window with exactly this title is there (or, with "gone", is not).
wait_window() { # wait_window TITLE [gone]
    for _ in $(seq 100); do
        if xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; then
            [ "${2:-}" != gone ] && return 0
        else
            [ "${2:-}" = gone ] && return 0
        fi
        sleep 0.1
    done
    return 1
}

# Types a path into the file name field of the focused file dialog and
# confirms it; a second Return takes the completer's popup out of the way.
answer_file_dialog() { # answer_file_dialog TITLE PATH
    wait_window "$1" || fail "no \"$1\" dialog"
    local dialog
    dialog=$(xdotool search --onlyvisible --name "^$1\$" | head -n1)
    xdotool windowfocus --sync "$dialog" 2>/dev/null
    sleep 0.5
    xdotool type --delay 15 "$2"
    for _ in 1 2 3; do
        sleep 0.5
        xdotool key Return
        wait_window "$1" gone && return 0
    done
    fail "the \"$1\" dialog did not take $2"
}

PATH="$work/bin:$PATH" QT_QPA_PLATFORM=xcb "$program" >"$work/app.log" 2>&1 &
app_pid=$!

wait_window "Diradad EVIZAD" || fail "the window did not appear (see $work/app.log)"
window=$(xdotool search --onlyvisible --name '^Diradad EVIZAD$' | head -n1)
read -r width height < <(xdotool getwindowgeometry --shell "$window" | awk -F= '/WIDTH/{w=$2}/HEIGHT/{h=$2}END{print w, h}')
echo "realwindow: window $width x $height"
[ "$width" = 320 ] && [ "$height" = 130 ] || fail "the window is $width x $height, not 320 x 130"
xdotool windowfocus --sync "$window" 2>/dev/null
sleep 0.5
import -window root "$work/start.png" && echo "screenshot: $work/start.png"

# File > Open backup.
xdotool key --clearmodifiers alt+f
sleep 0.5
xdotool key o
answer_file_dialog "Open a backup" "$work/site.wpress"

# Extract to... (its mnemonic), then the folder.
sleep 0.5
xdotool windowfocus --sync "$window" 2>/dev/null
xdotool key --clearmodifiers alt+e
answer_file_dialog "Select extract to folder" "$work/out"

for _ in $(seq 100); do
    [ -s "$work/opened.txt" ] && break
    sleep 0.1
done
sleep 0.5
import -window root "$work/extracted.png" && echo "screenshot: $work/extracted.png"

[ -s "$work/opened.txt" ] || fail "the file manager was not started"
opened=$(cat "$work/opened.txt")
[ "$opened" = "$work/out/site" ] || fail "the file manager was asked to show '$opened', not '$work/out/site'"
diff -r "$work/expected" "$work/out/site" || fail "the extracted files differ from the archive's"
echo "realwindow: extracted files match; the file manager was asked to show $opened"

# Exit through its shortcut ends the program with 0.
xdotool windowfocus --sync "$window" 2>/dev/null
xdotool key --clearmodifiers alt+F4
for _ in $(seq 100); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end after Exit"
wait "$app_pid"
status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "the program ended with $status"

# Opened with the archive, as the desktop entry's "Exec=diradad-evizad %f"
# does: the window comes up with it chosen, Extract goes straight to the
# folder. The destination is wider than the 800-pixel screen.
far="$work/far"
for level in 1 2 3 4 5 6 7 8; do
    far+="/a-folder-with-a-rather-long-name-$level"
done
mkdir -p "$far"
rm -f "$work/opened.txt"
(cd "$work/expected" && PATH="$work/bin:$PATH" QT_QPA_PLATFORM=xcb exec "$program" ../site.wpress) \
    >"$work/app-argument.log" 2>&1 &
app_pid=$!
wait_window "Diradad EVIZAD" || fail "the window started on a file did not appear (see $work/app-argument.log)"
window=$(xdotool search --onlyvisible --name '^Diradad EVIZAD$' | head -n1)

# Task bars match the window to its menu entry by its class, and show its icon.
wm_class=$(sed -n 's/^StartupWMClass=//p' "$root/dist/org.diradad.Evizad.desktop")
[ -n "$wm_class" ] || fail "the desktop entry names no StartupWMClass"
xdotool search --class "^$wm_class\$" 2>/dev/null | grep -qx "$window" ||
    fail "the window's class is not the desktop entry's StartupWMClass $wm_class: $(xprop -id "$window" WM_CLASS)"
# Read whole first: under pipefail, grep -q leaving early would fail xprop's write.
icons=$(xprop -id "$window" _NET_WM_ICON)
grep -q 'Icon (64 x 64)' <<<"$icons" || fail "the window shows no icon of its own"
echo "realwindow: class $wm_class and an icon of its own"

sleep 0.5
xdotool windowfocus --sync "$window" 2>/dev/null
xdotool key --clearmodifiers alt+e
answer_file_dialog "Select extract to folder" "$far"
for _ in $(seq 100); do
    [ -s "$work/opened.txt" ] && break
    sleep 0.1
done
sleep 0.5
import -window root "$work/argument.png" && echo "screenshot: $work/argument.png"
[ "$(cat "$work/opened.txt" 2>/dev/null)" = "$far/site" ] || fail "the backup given as the argument was not extracted into $far/site"
diff -r "$work/expected" "$far/site" || fail "the files extracted from the argument's backup differ"
read -r width height < <(xdotool getwindowgeometry --shell "$window" | awk -F= '/WIDTH/{w=$2}/HEIGHT/{h=$2}END{print w, h}')
[ "$width" = 320 ] && [ "$height" = 130 ] ||
    fail "after a destination wider than the screen the window is $width x $height, not 320 x 130"
echo "realwindow: the argument's backup extracted; a long destination leaves the window $width x $height"
kill "$app_pid"
wait "$app_pid" 2>/dev/null
app_pid=""

# A file that is not there: the same warning as from the open dialog.
PATH="$work/bin:$PATH" QT_QPA_PLATFORM=xcb "$program" "$work/missing.wpress" >"$work/app-missing.log" 2>&1 &
app_pid=$!
wait_window "Unable to open file" || fail "no warning for a missing file given as the argument"
import -window root "$work/missing.png" && echo "screenshot: $work/missing.png"
xdotool windowfocus --sync "$(xdotool search --onlyvisible --name '^Unable to open file$' | head -n1)" 2>/dev/null
xdotool key Return
wait_window "Unable to open file" gone || fail "the warning for a missing file did not close"
wait_window "Diradad EVIZAD" || fail "the window is gone after the warning"
kill "$app_pid"
wait "$app_pid" 2>/dev/null
app_pid=""

echo "PASS: realwindow"

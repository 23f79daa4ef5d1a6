#!/usr/bin/env bash
# The window's program on the command line: --help and --version answer and
# exit without a display; with no display at all it says so and points to
# evizad, instead of the toolkit's abort. Usage: windowcommand.sh PROGRAM VERSION
set -u
program=${1:?usage: windowcommand.sh PROGRAM VERSION}
version=${2:?usage: windowcommand.sh PROGRAM VERSION}
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}
nodisplay() {
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@"
}

for option in --help -h; do
    out=$(nodisplay "$program" "$option" 2>&1)
    rc=$?
    [ "$rc" -eq 0 ] || fail "$option: exit $rc, output: $out"
    case $out in
    "Usage: diradad-evizad [FILE]"*evizad*) ;;
    *) fail "$option: no usage: $out" ;;
    esac
done

out=$(nodisplay "$program" --version 2>&1)
rc=$?
[ "$rc" -eq 0 ] || fail "--version: exit $rc"
[ "$out" = "diradad-evizad $version" ] || fail "--version said: $out"

# --help after a file name is still the question, as with other programs.
out=$(nodisplay "$program" site.wpress --help 2>&1)
[ $? -eq 0 ] && [[ $out == Usage:* ]] || fail "site.wpress --help: $out"

out=$(nodisplay "$program" site.wpress 2>&1)
rc=$?
[ "$rc" -eq 1 ] || fail "without a display: exit $rc, output: $out"
case $out in
"diradad-evizad: no graphical display"*"evizad site.wpress"*) ;;
*) fail "without a display: $out" ;;
esac
case $out in
*einstall*) fail "without a display, the toolkit's abort: $out" ;;
esac

exit "$failed"

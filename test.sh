#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite, the same
# suite under AddressSanitizer + UndefinedBehaviorSanitizer, then the scripts
# in tests/scripts (fuzzers, the Debian package, the real window under Xvfb,
# the threaded tests under ThreadSanitizer). EVIZAD_QUICK=1 skips the
# sanitizers and the fuzzers. A script that exits 77 was skipped (what it
# needs is missing, or EVIZAD_QUICK=1): counted as skipped, not passed.
set -uo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/setup.sh" || exit 1
export QT_QPA_PLATFORM=offscreen

passed=0
skipped=0
failed=0
stage() { # stage NAME COMMAND...
    local name=$1
    shift
    echo "=== $name"
    "$@"
    local status=$?
    if [ "$status" -eq 0 ]; then
        passed=$((passed + 1))
    elif [ "$status" -eq 77 ]; then
        echo "--- $name skipped"
        skipped=$((skipped + 1))
    else
        echo "*** $name failed"
        failed=$((failed + 1))
    fi
}
skip() { # skip NAME WHY
    echo "=== $1"
    echo "--- $1 skipped: $2"
    skipped=$((skipped + 1))
}
suite() { # suite BUILD_DIR [cmake options...]
    local dir=$1
    shift
    "$root/scripts/build.sh" "$dir" "$@" &&
        ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)"
}

stage "test suite" suite "$root/build"
if [ "${EVIZAD_QUICK:-0}" != 1 ]; then
    stage "test suite under sanitizers" suite "$root/build-asan" -DEVIZAD_SANITIZE=ON -DEVIZAD_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
else
    skip "test suite under sanitizers" "EVIZAD_QUICK=1"
fi
for script in "$root"/tests/scripts/*.sh; do
    [ -x "$script" ] || continue
    stage "$(basename "$script")" "$script" "$root/build"
done

echo "stages: $passed passed, $skipped skipped, $failed failed"
[ "$failed" -eq 0 ]

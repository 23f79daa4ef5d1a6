#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite, the same
# suite under AddressSanitizer + UndefinedBehaviorSanitizer, then the scripts
# in tests/scripts (fuzzers, the Debian package, the real window under Xvfb,
# the threaded tests under ThreadSanitizer). EVIZAD_QUICK=1 skips the
# sanitizers and the fuzzers.
set -uo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/setup.sh" || exit 1
export QT_QPA_PLATFORM=offscreen

passed=0
failed=0
stage() { # stage NAME COMMAND...
    local name=$1
    shift
    echo "=== $name"
    if "$@"; then
        passed=$((passed + 1))
    else
        echo "*** $name failed"
        failed=$((failed + 1))
    fi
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
fi
for script in "$root"/tests/scripts/*.sh; do
    [ -x "$script" ] || continue
    stage "$(basename "$script")" "$script" "$root/build"
done

echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

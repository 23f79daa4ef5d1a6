#!/usr/bin/env bash
# Builds the tests that run work on several threads with ThreadSanitizer
# (build dir build-tsan beside the checkout's other builds) and runs them;
# any report fails. Skipped (exit 77) with EVIZAD_QUICK=1. Usage: tsan.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${EVIZAD_QUICK:-0}" = 1 ]; then
    echo "SKIP: tsan: EVIZAD_QUICK=1"
    exit 77
fi
build="$root/build-tsan"
tests=(pipeline/tst_pipeline extract/tst_extract_parity archive/tst_archive_extraction extract/tst_extract_salvage extract/tst_extract_outofmemory net/tst_httprange cli/tst_pipesource)
targets=()
for test in "${tests[@]}"; do targets+=("$(basename "$test")"); done

# Configured every time: a build made before a test was added knows no rule for it.
cmake -S "$root" -B "$build" -DEVIZAD_TSAN=ON -DEVIZAD_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    >/dev/null || exit 1
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}" >"$build/tsan-build.log" 2>&1 ||
    { tail -n 40 "$build/tsan-build.log"; echo "FAIL: tsan: build"; exit 1; }

failed=0
for test in "${tests[@]}"; do
    log="$build/$(basename "$test").log"
    QT_QPA_PLATFORM=offscreen TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=0" \
        "$build/tests/$test" >"$log" 2>&1
    rc=$?
    reports=$(grep -c 'WARNING: ThreadSanitizer' "$log")
    if [ "$rc" -ne 0 ] || [ "$reports" -ne 0 ]; then
        echo "FAIL: tsan: $(basename "$test") (exit $rc, $reports reports), log $log"
        grep -A12 'WARNING: ThreadSanitizer' "$log" | head -n 40
        failed=1
    else
        echo "ok: tsan: $(basename "$test"): $(grep '^Totals' "$log")"
    fi
done
[ "$failed" -eq 0 ] && echo "PASS: tsan"
exit "$failed"

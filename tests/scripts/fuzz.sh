#!/usr/bin/env bash
# fuzz.sh [BUILD_DIR]: the differential check over many seeds (the suite runs
# a few; EVIZAD_DIFFERENTIAL_SEEDS=FIRST-LAST chooses them), then every fuzz
# target for a minute (fuzz/run.sh). Skipped with EVIZAD_QUICK=1; the fuzz
# targets also where clang or its libFuzzer runtime is missing (exit 77 when
# the differential check passed).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}

if [ "${EVIZAD_QUICK:-0}" = 1 ]; then
    echo "SKIP fuzz: EVIZAD_QUICK=1"
    exit 77
fi

differential=0
if [ -x "$build/tests/cli/tst_differential" ]; then
    seeds=${EVIZAD_DIFFERENTIAL_SEEDS:-1001-1300}
    log=$(mktemp)
    EVIZAD_DIFFERENTIAL_SEEDS=$seeds QT_QPA_PLATFORM=offscreen "$build/tests/cli/tst_differential" >"$log" 2>&1
    differential=$?
    echo "differential, seeds $seeds: $(grep -E '^Totals' "$log")"
    # Failing seeds with what differs; each is its own reproducer.
    grep -A12 '^FAIL!' "$log" | grep -v '^   Loc' | head -n 200
    rm -f "$log"
else
    echo "SKIP differential: $build/tests/cli/tst_differential not built"
fi

if ! command -v clang++ >/dev/null 2>&1; then
    echo "SKIP fuzz: clang++ not found"
    [ "$differential" -eq 0 ] && exit 77
    exit 1
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
    >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    echo "SKIP fuzz: clang++ cannot link libFuzzer with the sanitizers"
    [ "$differential" -eq 0 ] && exit 77
    exit 1
fi
"$root/fuzz/run.sh" 60 && [ "$differential" -eq 0 ]

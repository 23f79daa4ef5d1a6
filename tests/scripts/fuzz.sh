#!/usr/bin/env bash
# fuzz.sh [BUILD_DIR]: the long checks. The differential check over many
# seeds (the suite runs a few; EVIZAD_DIFFERENTIAL_SEEDS=FIRST-LAST chooses
# them), a sweep of limits on the address space over evizad, then every fuzz
# target for a minute (fuzz/run.sh). Skipped with EVIZAD_QUICK=1; the fuzz
# targets also where clang or its libFuzzer runtime is missing (exit 77 when
# the other checks passed).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}

if [ "${EVIZAD_QUICK:-0}" = 1 ]; then
    echo "SKIP fuzz: EVIZAD_QUICK=1"
    exit 77
fi

failed=0
if [ -x "$build/tests/cli/tst_differential" ]; then
    seeds=${EVIZAD_DIFFERENTIAL_SEEDS:-1001-1300}
    log=$(mktemp)
    EVIZAD_DIFFERENTIAL_SEEDS=$seeds QT_QPA_PLATFORM=offscreen "$build/tests/cli/tst_differential" >"$log" 2>&1
    failed=$?
    echo "differential, seeds $seeds: $(grep -E '^Totals' "$log")"
    # Failing seeds with what differs; each is its own reproducer.
    grep -A12 '^FAIL!' "$log" | grep -v '^   Loc' | head -n 200
    rm -f "$log"
else
    echo "SKIP differential: $build/tests/cli/tst_differential not built"
fi

# Every limit from where evizad starts to where one thread does all, at
# each thread count; the suite runs a few of them.
if [ -x "$build/tests/cli/tst_climemory" ]; then
    if ! EVIZAD_MEMORY_SWEEP=56000:88000:4000 EVIZAD_MEMORY_THREADS=1,2,8,16 \
        "$build/tests/cli/tst_climemory" -silent; then
        echo "*** the sweep of address-space limits failed"
        failed=1
    fi
else
    echo "SKIP address-space sweep: $build/tests/cli/tst_climemory not built"
fi

if ! command -v clang++ >/dev/null 2>&1; then
    echo "SKIP fuzz: clang++ not found"
    [ "$failed" -eq 0 ] && exit 77
    exit 1
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
    >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    echo "SKIP fuzz: clang++ cannot link libFuzzer with the sanitizers"
    [ "$failed" -eq 0 ] && exit 77
    exit 1
fi
"$root/fuzz/run.sh" 60 && [ "$failed" -eq 0 ]

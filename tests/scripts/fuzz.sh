#!/usr/bin/env bash
# Runs every fuzz target for a minute (fuzz/run.sh). Skipped with
# EVIZAD_QUICK=1, and where clang or its libFuzzer runtime is missing (exit
# 77).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${EVIZAD_QUICK:-0}" = 1 ]; then
    echo "SKIP fuzz: EVIZAD_QUICK=1"
    exit 77
fi
if ! command -v clang++ >/dev/null 2>&1; then
    echo "SKIP fuzz: clang++ not found"
    exit 77
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
    >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    echo "SKIP fuzz: clang++ cannot link libFuzzer with the sanitizers"
    exit 77
fi
"$root/fuzz/run.sh" 60

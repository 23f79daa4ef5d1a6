#!/usr/bin/env bash
# Builds a Release tree in build-bench and runs the extraction benchmark.
# Arguments go to evizad-bench (see --help); without any it measures every
# mode and writes bench/results.md. Archives are cached in bench/cache or
# $EVIZAD_BENCH_CACHE: the first run generates them (several minutes). The
# floor extractor is built from ../shared/floor/refx.c when it is there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build-bench"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DEVIZAD_BUILD_TESTS=OFF -DEVIZAD_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)" --target evizad-bench >&2
export EVIZAD_BENCH_COMMAND="bench/run.sh${*:+ $*}"
exec "$build/bench/evizad-bench" "$@"

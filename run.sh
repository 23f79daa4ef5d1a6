#!/usr/bin/env bash
# Installs what building the window needs, builds the window alone (Release,
# no tests, no benchmarks, in build-run/) and starts it; arguments go to it
# (./run.sh site.wpress). ./test.sh builds and checks everything else.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
dir="$root/build-run"
"$root/scripts/setup.sh" window
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
        -DEVIZAD_BUILD_TESTS=OFF -DEVIZAD_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$dir" --target diradad-evizad --parallel "$(nproc)"
exec "$dir/app/diradad-evizad" "$@"

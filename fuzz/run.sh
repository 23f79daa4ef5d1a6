#!/usr/bin/env bash
# fuzz/run.sh SECONDS: builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (build dir build-fuzz), writes the seed corpora,
# then runs every target for SECONDS seconds. Prints the executions of each
# target and exits non-zero when any target found a crash, leak or timeout.
# The inputs that caused them are left in fuzz/out/artifacts/.
# EVIZAD_FUZZ_TARGETS="decode extract" runs some targets only.
set -uo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${EVIZAD_FUZZ_BUILD:-$root/build-fuzz}
out=$root/fuzz/out
read -r -a targets <<<"${EVIZAD_FUZZ_TARGETS:-header probe decode extract}"

mkdir -p "$out/logs" "$out/artifacts"
if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DEVIZAD_FUZZ=ON -DEVIZAD_SANITIZE=ON \
        -DEVIZAD_BUILD_TESTS=OFF -DEVIZAD_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        >"$out/logs/configure.log" 2>&1 || { cat "$out/logs/configure.log"; exit 1; }
fi
cmake --build "$build" --parallel "$(nproc)" \
    --target fuzz_seeds fuzz_header fuzz_probe fuzz_decode fuzz_extract >"$out/logs/build.log" 2>&1 ||
    { tail -n 60 "$out/logs/build.log"; exit 1; }

seeds=$out/seeds.$$
rm -rf "$seeds"
"$build/fuzz/fuzz_seeds" "$seeds" || exit 1
rm -rf "$out/seeds" && mv "$seeds" "$out/seeds"

max_len() {
    case $1 in
    decode) echo $((1024 * 1024)) ;;
    *) echo $((256 * 1024)) ;;
    esac
}
dictionary() {
    case $1 in
    decode) echo "$root/fuzz/decode.dict" ;;
    *) echo "$root/fuzz/archive.dict" ;;
    esac
}

# The extraction writes files: where the system allows it, into a small
# in-memory file system of its own, so that a bomb meets a full disk soon.
work=$out/work
run_extract() {
    rm -rf "$work" && mkdir -p "$work"
    if unshare --mount --propagation private true 2>/dev/null; then
        TMPDIR=$work unshare --mount --propagation private sh -c \
            'mount -t tmpfs -o size=512m evizad-fuzz "$TMPDIR" 2>/dev/null; exec "$@"' sh "$@"
    else
        TMPDIR=$work "$@"
    fi
    local rc=$?
    rm -rf "$work"
    return "$rc"
}

failed=0
for target in "${targets[@]}"; do
    corpus=$out/corpus/$target
    mkdir -p "$corpus"
    inputs=("$corpus" "$out/seeds/$target")
    # Inputs that once failed stay in the test suite and start every run.
    [ -d "$root/tests/regression/inputs/$target" ] && inputs+=("$root/tests/regression/inputs/$target")
    command=("$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
        -max_len="$(max_len "$target")" -dict="$(dictionary "$target")" -print_final_stats=1
        -artifact_prefix="$out/artifacts/$target-" "${inputs[@]}")
    log=$out/logs/$target.log
    if [ "$target" = extract ]; then
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_extract "${command[@]}" >"$log" 2>&1
    else
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "${command[@]}" >"$log" 2>&1
    fi
    rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "$target: ${execs:-0} execs"
    if [ "$rc" -ne 0 ]; then
        echo "*** $target: finding (exit $rc), log $log"
        grep -E 'ERROR|SUMMARY|fuzz check failed|runtime error|Test unit written|timeout' "$log" | head -n 20
        failed=1
    fi
done
exit "$failed"

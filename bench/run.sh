#!/usr/bin/env bash
# bench/run.sh [--quick] [--runs N] [--modes LIST] [--evizad PATH] [--out FILE] [--note TEXT]
#
# Holds evizad against the floor extractor (../shared/floor/refx.c) on the
# archives of bench/benchdata.cpp and prints, per mode, time and peak memory
# beside the floor's and the ratio; then at 1, 2 and all cores the limits
# (refx -D, decoding alone; mkfiles, making the files alone), a pipe against
# the file (cat and curl, and what each costs alone) and the tools a user
# would pick instead (tar, tar -z, pigz, zstd, unzip on the same trees);
# then system calls, bombs, salvage, the window's overhead and which
# targets are met. $EVIZAD_FLOOR_DIR: where refx.c and
# mkfiles.c lie, if not in ../shared/floor. Times are hyperfine's fastest
# of --runs after a warm-up, peak memory /usr/bin/time's, calls strace's.
# Archives are cached in $EVIZAD_BENCH_CACHE (default bench/cache): the first
# run makes them, several GB and minutes. --quick: small archives, a smoke run.
# --modes site-plain,site-zlib,...: only those modes, without the other parts;
# "url" among them: the restores from a URL (bench/url.sh), also in a full run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick='' runs=5 warmup=1 evizad='' out='' note='' modes='' rest=1
while [ $# -gt 0 ]; do
    case $1 in
    --quick) quick=--quick runs=2 warmup=0 ;;
    --runs) runs=$2 && shift ;;
    --modes) modes=${2//,/ } rest='' && shift ;;
    --evizad) evizad=$(realpath "$2") && shift ;;
    --out) out=$(realpath "$2") && shift ;;
    --note) note=$2 && shift ;;
    *) echo "usage: bench/run.sh [--quick] [--runs N] [--modes LIST] [--evizad PATH] [--out FILE] [--note TEXT]" >&2 && exit 2 ;;
    esac
    shift
done

"$root/scripts/setup.sh" >&2
missing=$(for p in hyperfine time strace pigz zstd zip unzip curl; do dpkg-query -W -f='${Status}\n' $p 2>/dev/null | grep -q 'ok installed' || echo $p; done)
if [ -n "$missing" ]; then
    $([ "$(id -u)" -eq 0 ] || echo sudo) apt-get install -y -qq --no-install-recommends $missing >&2
fi
build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DEVIZAD_BUILD_TESTS=OFF -DEVIZAD_BUILD_BENCH=ON \
    ${EVIZAD_FLOOR_DIR:+-DEVIZAD_FLOOR_DIR="$EVIZAD_FLOOR_DIR"} >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target evizad evizad-benchdata evizad-bench-window refx >&2
revision=$([ -n "$evizad" ] || git -C "$root" describe --always --dirty)
evizad=${evizad:-$build/cli/evizad}
refx=$build/bench/refx mkfiles=$build/bench/mkfiles
cache=$(realpath -m "${EVIZAD_BENCH_CACHE:-$root/bench/cache}")
[ -n "$out" ] || out=$([ -n "$quick" ] && echo "$cache/results-quick.md" || echo "$root/bench/results.md")
case "$evizad$cache" in *' '*) echo "bench/run.sh: paths with spaces are not supported" >&2 && exit 2 ;; esac

mkdir -p "$cache" && scratch=$(mktemp -d "$cache/scratch.XXXXXX")
dest=$scratch/out
trap 'rm -rf "$scratch"' EXIT
"$build/bench/evizad-benchdata" $quick "$cache" >"$scratch/archives"
declare -A path entries
while read -r key n file; do path[$key]=$file entries[$key]=$n; done <"$scratch/archives"
password=$(head -n 1 "${path[password]}")
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Helpers: arithmetic, hyperfine's fastest time of a named command, targets.
calc() { awk "BEGIN { printf \"%.${2:-3}f\", ($1) }"; }
fastest() { awk -F, -v name="$2" '$1 == name { print $7 }' "$scratch/$1.csv"; }
cpu() { awk -F, -v name="$2" '$1 == name { print $5 + $6 }' "$scratch/$1.csv"; }
targets=()
target() { # target TEXT VALUE OP LIMIT
    local met=MISSED
    [ "$(awk "BEGIN { print ($2 $3 $4) }")" = 1 ] && met=met
    targets+=("- $1: $2 (target $3 $4): $met")
}
# Peak resident MiB of one run; extractions are checked to hold every entry.
peak() { # peak ENTRIES COMMAND...
    local want=$1 && shift
    rm -rf "$dest"
    /usr/bin/time -f %M -o "$scratch/rss" "$@" >/dev/null 2>"$scratch/stderr" || [ "$want" = any ] ||
        { cat "$scratch/stderr" >&2 && return 1; }
    if [ "$want" != any ] && [ "$want" != 0 ] && [ "$(find "$dest" -type f | wc -l)" != "$want" ]; then
        echo "bench/run.sh: $* did not extract $want files" >&2 && return 1
    fi
    calc "$(tail -n 1 "$scratch/rss") / 1024" 1
}
syscalls() { # calls per entry of one run: syscalls ENTRIES COMMAND...
    local n=$1 && shift
    rm -rf "$dest"
    strace -f -c -o "$scratch/calls" "$@" >/dev/null
    calc "$(awk '$NF == "total" { print $4 }' "$scratch/calls") / $n" 2
}

read -r -a modes <<<"${modes:-site-plain site-zlib plain zlib gzip bzip2 enc-zlib enc}"
# "url": the site tree and the zlib dump from a URL (bench/url.sh), also part of a full run.
url=$rest
for i in "${!modes[@]}"; do [ "${modes[$i]}" = url ] && url=1 && unset "modes[$i]"; done
modes=("${modes[@]}")
declare -A label=([site-plain]="site tree, plain" [site-zlib]="site tree, zlib" [plain]="dump, plain" [zlib]="dump, zlib"
    [gzip]="dump, gzip" [bzip2]="dump, bzip2 (smaller)" [enc-zlib]="dump, encrypted + zlib" [enc]="dump, encrypted")
table="| Mode | Entries | Output MB | -j 1 s | refx s | -j 1 / refx | CPU -j 1 / refx | -j 2 s | refx -j 2 s | -j 2 / refx -j 2 | -j 2 / refx | -m -j 1 / refx | Peak MiB -j 1 | -j 2 | refx | refx -j 2 |
|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
for mode in "${modes[@]}"; do
    archive=${path[$mode]} n=${entries[$mode]} pw='' secret=''
    case $mode in enc*) pw="--password-file ${path[password]}" secret=$password ;; esac
    names=("-j 1" "-j 2" refx "refx -j 2")
    declare -A cmd=(["-j 1"]="$evizad -q -j 1 $pw -d $dest $archive" ["-j 2"]="$evizad -q -j 2 $pw -d $dest $archive"
        [refx]="$refx $archive $dest $secret" ["refx -j 2"]="$refx -j 2 $archive $dest $secret")
    # refx leaves file times alone; -m is evizad's like-for-like where files are many.
    if [[ $mode == site-* ]]; then
        names+=("-m -j 1") && cmd["-m -j 1"]="$evizad -q -m -j 1 -d $dest $archive"
    fi
    if [[ $mode == site-zlib || $mode == zlib ]]; then
        names+=("--salvage -j 1") && cmd["--salvage -j 1"]="$evizad -q --salvage -j 1 -d $dest $archive"
    fi
    named=() && for name in "${names[@]}"; do named+=("--command-name=$name" "${cmd[$name]}"); done
    echo "== $mode" >&2
    hyperfine -N -w "$warmup" -r "$runs" --style basic --prepare "sh -c 'rm -rf $dest && sync'" \
        --export-csv "$scratch/$mode.csv" --export-markdown "$scratch/$mode.md" "${named[@]}" >&2
    declare -A rss=() && for name in "${names[@]:0:4}"; do rss[$name]=$(peak "$n" ${cmd[$name]}); done
    j1=$(fastest "$mode" "-j 1") j2=$(fastest "$mode" "-j 2") r1=$(fastest "$mode" refx) r2=$(fastest "$mode" "refx -j 2")
    m1=— && [ -n "${cmd[-m -j 1]:-}" ] && m1=$(calc "$(fastest "$mode" "-m -j 1") / $r1")
    megabytes=$(du -sb --apparent-size "$dest" | awk '{ printf "%.0f", $1 / 1e6 }')
    table+=$'\n'"| ${label[$mode]} | $n | $megabytes | $(calc "$j1") | $(calc "$r1") | $(calc "$j1 / $r1") | $(calc "$(cpu "$mode" "-j 1") / $(cpu "$mode" refx)") | $(calc "$j2") | $(calc "$r2") | $(calc "$j2 / $r2") | $(calc "$j2 / $r1") | $m1 | ${rss[-j 1]} | ${rss[-j 2]} | ${rss[refx]} | ${rss[refx -j 2]} |"
    target "${label[$mode]}: -j 1 / refx" "$(calc "$j1 / $r1")" "<=" "$(case $mode in site-zlib) echo 0.75 ;; zlib) echo 0.6 ;; *) echo 1.03 ;; esac)"
    target "${label[$mode]}: -j 2 speed-up" "$(calc "$j1 / $j2")" ">=" "$(case $mode in zlib | bzip2 | enc-zlib) echo 1.7 ;; *) echo 1 ;; esac)"
    [ "$mode" = site-plain ] && target "${label[$mode]}: -j 2 / refx" "$(calc "$j2 / $r1")" "<=" 0.75
    target "${label[$mode]}: peak MiB at -j 1 and -j 2" "$(calc "${rss[-j 1]} > ${rss[-j 2]} ? ${rss[-j 1]} : ${rss[-j 2]}" 1)" "<=" 48
    if [ -n "${cmd[--salvage -j 1]:-}" ]; then
        target "${label[$mode]}: --salvage -j 1 / -j 1" "$(calc "$(fastest "$mode" "--salvage -j 1") / $j1")" "<=" 1.02
    fi
    if [ "$mode" = site-plain ]; then
        calls="| ${label[$mode]} | $n | $(syscalls "$n" ${cmd[-m -j 1]}) | $(syscalls "$n" ${cmd[-j 1]}) | $(syscalls "$n" ${cmd[-j 2]}) | $(syscalls "$n" ${cmd[refx]}) |"
        target "${label[$mode]}: system calls per entry at -m -j 1" "$(echo "$calls" | cut -d'|' -f4 | xargs)" "<=" 4.2
    fi
    unset cmd rss
done

# The limits and the peers, on the trees the archives hold: each tree is
# unpacked once by refx into the cache, with its shape for mkfiles and the
# peers' archives of it.
cores=$(nproc)
threads=(1 2) && [ "$cores" -gt 2 ] && threads+=("$cores")
declare -A tree=([site-plain]=site [site-zlib]=site [bzip2]=small)
treeOf() { echo "${tree[$1]:-full}"; }
makeTree() { # makeTree NAME: $cache/trees/NAME, its shape and its peers' archives
    local name=$1 dir=$cache/trees/$1 from=${path[plain]}
    case $name in site) from=${path[site-plain]} ;; small) from=${path[bzip2]} ;; esac
    [ -f "$dir.zip" ] && return
    echo "== making the $name tree and its tar, tar.gz, tar.zst and zip" >&2
    rm -rf "$dir" "$dir".* && mkdir -p "$cache/trees"
    "$refx" "$from" "$dir" >/dev/null
    (cd "$dir" && find . -mindepth 1 -type d -printf 'd %P\n' && find . -type f -printf 'f %s %P\n') >"$dir.shape"
    tar -cf "$dir.tar" -C "$dir" .
    pigz -6 <"$dir.tar" >"$dir.tar.gz"
    zstd -q -T0 -3 "$dir.tar" -o "$dir.tar.zst"
    (cd "$dir" && zip -q -r "$dir.part.zip" .) && mv "$dir.part.zip" "$dir.zip"
}
decodeOnly() { # decodeOnly ARCHIVE THREADS [PASSWORD]: refx -D's fastest pass, s
    "$refx" -D -j "$2" -r 3 "$1" ${3:-} | sed -n 's/.* min=\([0-9.]*\) s.*/\1/p'
}
drain=$scratch/drain
printf '#!/bin/sh\nexec perl -e %s\n' "'fcntl(STDIN, 1031, 1 << 20); while (sysread(STDIN, my \$b, 1 << 20)) {}'" >"$drain"
chmod +x "$drain"
declare -A best
for name in $(for mode in "${modes[@]}"; do treeOf "$mode"; done | sort -u); do
    makeTree "$name"
    t=$cache/trees/$name
    echo "== peers on the $name tree" >&2
    hyperfine -N -w "$warmup" -r "$runs" --style basic --prepare "sh -c 'rm -rf $dest && mkdir $dest && sync'" \
        --export-csv "$scratch/peers-$name.csv" --export-markdown "$scratch/peers-$name.md" \
        -n tar "tar -xf $t.tar -C $dest" -n "tar -xz" "tar -xzf $t.tar.gz -C $dest" \
        -n "tar pigz" "tar -I pigz -xf $t.tar.gz -C $dest" -n "tar zstd" "tar -I zstd -xf $t.tar.zst -C $dest" \
        -n unzip "unzip -q $t.zip -d $dest" >&2
    peerRow=() && for peer in tar "tar -xz" "tar pigz" "tar zstd" unzip; do peerRow+=("$(calc "$(fastest "peers-$name" "$peer")")"); done
    best[$name]=$(printf '%s\n' "${peerRow[@]}" | sort -n | head -n 1)
    peers+=$'\n'"| $name | $(du -sb --apparent-size "$t" | awk '{ printf "%.0f", $1 / 1e6 }') | $(printf '%s | ' "${peerRow[@]}")${best[$name]} |"
done
for mode in "${modes[@]}"; do
    archive=${path[$mode]} name=$(treeOf "$mode") pw='' secret=''
    case $mode in enc*) pw="--password-file ${path[password]}" secret=$password ;; esac
    # What the writers into the pipe cost by themselves, with a reader that
    # does nothing but grow the pipe as evizad does.
    named=("--command-name=cat alone" "sh -c 'cat $archive | $drain'"
        "--command-name=curl alone" "sh -c 'curl -s file://$archive | $drain'")
    for j in "${threads[@]}"; do
        named+=("--command-name=-j $j" "$evizad -q -j $j $pw -d $dest $archive")
        named+=("--command-name=pipe -j $j" "sh -c 'cat $archive | $evizad -q -j $j $pw -d $dest -'")
        named+=("--command-name=curl -j $j" "sh -c 'curl -s file://$archive | $evizad -q -j $j $pw -d $dest -'")
        named+=("--command-name=mkfiles -t $j" "$mkfiles -w -t $j $cache/trees/$name.shape $dest")
    done
    echo "== limits, $mode" >&2
    hyperfine -N -w "$warmup" -r "$runs" --style basic --prepare "sh -c 'rm -rf $dest && sync'" \
        --export-csv "$scratch/limits-$mode.csv" --export-markdown "$scratch/limits-$mode.md" "${named[@]}" >&2
    for j in "${threads[@]}"; do
        e=$(fastest "limits-$mode" "-j $j") p=$(fastest "limits-$mode" "pipe -j $j") m=$(fastest "limits-$mode" "mkfiles -t $j")
        u=$(fastest "limits-$mode" "curl -j $j") ca=$(fastest "limits-$mode" "cat alone") ua=$(fastest "limits-$mode" "curl alone")
        d=— dr=— && [[ $mode != *plain ]] && d=$(decodeOnly "$archive" "$j" "$secret") && dr=$(calc "$e / $d")
        rss=$(peak "${entries[$mode]}" $evizad -q -j "$j" $pw -d "$dest" "$archive")
        piped=$(peak "${entries[$mode]}" sh -c "cat $archive | $evizad -q -j $j $pw -d $dest -")
        limits+=$'\n'"| ${label[$mode]} | $j | $(calc "$e") | $(calc "$p") | $(calc "$p / $e") | $(calc "$u") | $(calc "$u / $e") | $(calc "$ca / $e") | $(calc "$ua / $e") | $d | $dr | $(calc "$m") | $(calc "$e / $m") | $(calc "$e / ${best[$name]}") | $rss | $piped |"
        [ "$mode" = bzip2 ] && target "${label[$mode]}: -j $j / refx -D -j $j" "$dr" "<=" 1.2
        [ "$mode" = site-plain ] && [ "$j" -ge 6 ] && target "${label[$mode]}: -j $j / mkfiles -t $j" "$(calc "$e / $m")" "<=" 1.5
        target "${label[$mode]}: pipe / file at -j $j" "$(calc "$p / $e")" "<=" 1.05
        target "${label[$mode]}: curl pipe / file at -j $j" "$(calc "$u / $e")" "<=" 1.05
        target "${label[$mode]}: peak MiB at -j $j" "$rss" "<=" 48
        target "${label[$mode]}: peak MiB from a pipe at -j $j" "$piped" "<=" 48
    done
    modes+=("limits-$mode")
done

extra=''
if [ -n "$rest" ]; then
    echo "== bombs, salvage through garbage, window" >&2
    bombs="| Archive | -t -j 1 | -t -j 2 | -t -j 16 |
|---|--:|--:|--:|"
    for key in bombs-zlib bombs-bzip2; do
        row=() && for j in 1 2 16; do row+=("$(peak 0 "$evizad" -q -t -j "$j" "${path[$key]}")"); done
        bombs+=$'\n'"| $key | ${row[0]} | ${row[1]} | ${row[2]} |"
        target "$key: peak MiB at -t -j 1, 2, 16" "$(printf '%s\n' "${row[@]}" | sort -n | tail -n 1)" "<" 64
    done
    # A million empty entries, 1000 to a folder (made once, 4.4 GB): memory
    # must not grow with them, in a new folder, into one (-C) and replacing
    # every file there (-C --overwrite, over what -C made).
    many=1000000 && [ -z "$quick" ] || many=20000
    million=$cache/empty-$many.wpress
    [ -f "$million" ] || { python3 "$root/bench/emptyentries.py" $many >"$million.part" && mv "$million.part" "$million"; }
    rssOf() { # peak resident MiB of one run that must succeed
        /usr/bin/time -f %M -o "$scratch/rss" "$@" >/dev/null 2>"$scratch/stderr" || { cat "$scratch/stderr" >&2 && return 1; }
        calc "$(tail -n 1 "$scratch/rss") / 1024" 1
    }
    millions="| Run | -j | Peak MiB |
|---|--:|--:|"
    for j in 1 "$cores"; do
        rm -rf "$dest" && row=("$(rssOf "$evizad" -q -j "$j" -d "$dest" "$million")")
        rm -rf "$dest" && mkdir "$dest" && row+=("$(rssOf "$evizad" -q -j "$j" -C "$dest" "$million")")
        row+=("$(rssOf "$evizad" -q -j "$j" -C "$dest" --overwrite "$million")")
        [ "$(find "$dest" -type f | wc -l)" = $many ] || { echo "bench/run.sh: -C --overwrite lost files" >&2 && exit 1; }
        i=0 && for run in "-d DIR" "-C DIR" "-C DIR --overwrite, every file replaced"; do
            millions+=$'\n'"| $run | $j | ${row[$i]} |"
            target "$many empty entries, $run: peak MiB at -j $j" "${row[$i]}" "<=" 48
            i=$((i + 1))
        done
    done
    rm -rf "$dest"
    garbage=${path[garbage]}
    hyperfine -N -i -w "$warmup" -r "$runs" --style basic --export-csv "$scratch/garbage.csv" \
        --export-markdown "$scratch/garbage.md" -n scan "$evizad -q -t --salvage -j 1 $garbage" >&2
    scan=$(calc "$(stat -c %s "$garbage") / 1e6 / $(fastest garbage scan)" 0)
    target "garbage: --salvage -t -j 1, MB/s" "$scan" ">=" 200
    scan_rss=$(peak any "$evizad" -q -t --salvage -j 1 "$garbage")

    window="| Archive | Bare s | Command line s | Window s | Command-line overhead % | Window overhead % |
|---|--:|--:|--:|--:|--:|"
    for key in dump-plain dump-zlib; do
        declare -A best=()
        for ((run = 0; run < runs; run++)); do
            for variant in bare console window; do
                rm -rf "$dest"
                s=$(QT_QPA_PLATFORM=offscreen "$build/bench/evizad-bench-window" "$variant" "${path[$key]}" "$dest" |
                    sed -n 's/^seconds=//p')
                best[$variant]=$(calc "${best[$variant]:-1e9} < $s ? ${best[$variant]:-1e9} : $s" 6)
            done
        done
        over=$(calc "(${best[window]} / ${best[bare]} - 1) * 100" 1)
        window+=$'\n'"| $key | $(calc "${best[bare]}") | $(calc "${best[console]}") | $(calc "${best[window]}") | $(calc "(${best[console]} / ${best[bare]} - 1) * 100" 1) | $over |"
        target "$key: window overhead %" "$over" "<" 5
        unset best
    done
    extra="## Peak MiB on decompression bombs

$bombs

## Peak MiB at $many entries (\`bench/emptyentries.py $many\`, 1000 to a folder)

$millions

Salvage through $(calc "$(stat -c %s "$garbage") / 1e6" 0) MB of garbage (\`evizad -q -t --salvage -j 1\`): $scan MB/s, peak $scan_rss MiB.

## Window overhead (\`evizad-bench-window\`, fastest of $runs, in process)

$window
"
    modes+=(garbage)
fi

if [ -n "$url" ]; then
    echo "== from a URL" >&2
    while IFS= read -r line; do targets+=("$line"); done < <("$root/bench/url.sh" "$evizad" "${path[site-zlib]}" \
        "${path[zlib]}" "${path[plain]}" "$scratch/url.md" "$runs")
    extra+=$'\n'"$(cat "$scratch/url.md")"$'\n'
fi

report() {
    cat <<EOF
# Extraction benchmark

Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores of $(lscpu | sed -n 's/^Model name: *//p'), $(free -g | awk '/^Mem/ { print $2 }') GiB RAM.
evizad: \`$evizad\` ($($evizad --version | head -n 1)${revision:+, built at $revision}); floor: \`../shared/floor/refx.c\` (\`cc -O2 -march=native\`).
Load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after.${note:+ $note}

Times are hyperfine's fastest of $runs runs after $warmup warm-up, each run starting after the previous output is deleted and \`sync\`; CPU is hyperfine's mean user + system time, less disturbed by other load than wall time; peak memory is \`/usr/bin/time -f %M\` of one more run. refx restores no file times; \`-m -j 1\` is evizad's like-for-like on the site tree.

## Time and peak memory against the floor

$table

## Limits, a pipe and the peers, at 1, 2 and $cores threads

Each row against what bounds it at the same thread count: \`refx -D -j N\`, the floor decoding every chunk in memory and nothing else (its fastest of 3 passes; none for plain archives), and \`mkfiles -w -t N\` (\`../shared/floor/mkfiles.c\`), making the tree's folders and files with nothing around it; then the same archive through \`cat ARCHIVE | evizad -\` and \`curl -s file://ARCHIVE | evizad -\`, beside what the writer into the pipe costs alone (\`cat ARCHIVE | R\`, and the same with curl, R a reader that grows the pipe to 1 MiB as evizad does and drops what it reads) against the file's time: a pipe cannot be read faster than it is written. Then the fastest of the tools a user could pick instead on the same tree (below). Peak memory is that of \`-j N\`, from the file and from \`cat |\`.

| Mode | -j | evizad s | from cat s | cat / file | from curl s | curl / file | cat alone / file | curl alone / file | decode-only s | / decode-only | file creation s | / file creation | / best peer | Peak MiB | from a pipe |
|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|${limits:-}

The peers, extracting the same trees (unpacked by refx; tar.gz made with pigz, zip with zip's default deflate), fastest of $runs:

| Tree | MB | tar s | tar -xz s | tar -I pigz s | tar -I zstd s | unzip s | best s |
|---|--:|--:|--:|--:|--:|--:|--:|${peers:-}

## System calls per entry (\`strace -f -c\`, process start included)

| Archive | Entries | -m -j 1 | -j 1 | -j 2 | refx |
|---|--:|--:|--:|--:|--:|
${calls:-}

$extra
## Targets

$(printf '%s\n' "${targets[@]}")

## hyperfine's tables
EOF
    for mode in "${modes[@]}"; do printf '\n%s\n\n' "${label[$mode]:-$mode}" && cat "$scratch/$mode.md"; done
}
report | tee "$out"
echo "results written to $out" >&2

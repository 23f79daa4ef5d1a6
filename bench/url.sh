#!/usr/bin/env bash
# bench/url.sh EVIZAD SITE DUMP LARGE OUT.md [RUNS] [RATE]
#
# evizad reading a backup from a URL, served by nginx on loopback through
# the tests' proxy, which limits each connection to RATE bytes a second
# (default 20000000; nginx's own limit_rate lets each request send its first
# second unlimited, so it does not slow ranges), against the download piped
# into it (curl -s URL | evizad -): the site tree SITE and the
# dump DUMP restored both ways; DUMP and the larger LARGE listed, and their
# largest entry taken alone, counted in the bytes nginx sent against the
# archive's size; a
# connection dropped at 30, 60 and 90 % of the dump by the tests' fault proxy
# (extra time against a run through the proxy without a fault, and the
# folder compared with the file's); peak memory from the URL and from the
# file. Writes a Markdown section to OUT.md and "target" lines to stdout.
# bench/run.sh runs it; alone it needs the archives bench/run.sh makes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
evizad=$1 site=$2 dump=$3 large=$4 out=$5 runs=${6:-3} rate=${7:-20000000}
fixture=$root/tests/net/httpfixture.py
for tool in curl nginx hyperfine; do
    command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null ||
        { echo "bench/url.sh: $tool is missing" >&2 && exit 2; }
done
PATH=$PATH:/usr/sbin

scratch=$(mktemp -d "${TMPDIR:-/tmp}/evizad-url.XXXXXX")
served=$scratch/served dest=$scratch/out
mkdir -p "$served"
ln -s "$(realpath "$site")" "$served/site.wpress"
ln -s "$(realpath "$dump")" "$served/dump.wpress"
ln -s "$(realpath "$large")" "$served/large.wpress"
pids=() holds=()
# Each fixture runs until its standard input closes, and then stops its nginx.
cleanup() {
    for fd in "${holds[@]}"; do eval "exec $fd>&-"; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT

calc() { awk "BEGIN { printf \"%.${2:-3}f\", ($1) }"; }
# start NAME: nginx and the proxy on free ports, kept until the script ends;
# sets port, proxy and log.
start() {
    mkfifo "$scratch/$1.in"
    python3 "$fixture" --pace "$rate" "$served" <"$scratch/$1.in" >"$scratch/$1.ports" &
    pids+=($!)
    exec {hold}>"$scratch/$1.in"
    holds+=("$hold")
    for _ in $(seq 100); do [ -s "$scratch/$1.ports" ] && break; sleep 0.1; done
    read -r port proxy workdir _ <"$scratch/$1.ports"
    log=$workdir/sent.log
}
# Bytes nginx has sent so far (heads included).
# %.0f: mawk's %d stops at 2^31.
sent() { awk '{ s += $3 } END { printf "%.0f", s }' "$log" 2>/dev/null || echo 0; }
seconds() { # seconds COMMAND...: wall time of one run
    local t0 t1
    t0=$(date +%s.%N)
    "$@"
    t1=$(date +%s.%N)
    calc "$t1 - $t0"
}
peak() { # peak COMMAND...: peak resident MiB of one run
    rm -rf "$dest"
    /usr/bin/time -f %M -o "$scratch/rss" "$@" >/dev/null 2>"$scratch/stderr" || { cat "$scratch/stderr" >&2; return 1; }
    calc "$(tail -n 1 "$scratch/rss") / 1024" 1
}

start limited
# Through the limit, and straight from nginx for the counts of bytes.
paced=http://127.0.0.1:$proxy/pass/0 url=http://127.0.0.1:$port
size_site=$(stat -L -c %s "$site") size_dump=$(stat -L -c %s "$dump")

# Restores both ways, through the per-connection limit.
table="| Archive | MB | curl \| evizad - s | evizad URL s | speed-up | evizad URL --connections 8 s | Peak MiB, URL | Peak MiB, file |
|---|--:|--:|--:|--:|--:|--:|--:|"
targets=()
for name in site dump; do
    archive=$paced/$name.wpress
    hyperfine -N -w 0 -r "$runs" --style basic --prepare "rm -rf $dest" --export-csv "$scratch/$name.csv" \
        -n pipe "sh -c 'curl -s $archive | $evizad -q -d $dest -'" \
        -n url "$evizad -q -d $dest $archive" \
        -n url8 "$evizad -q --connections 8 -d $dest $archive" >&2
    best() { awk -F, -v n="$1" '$1 == n { print $7 }' "$scratch/$name.csv"; }
    local_file=$([ "$name" = site ] && echo "$site" || echo "$dump")
    rss_url=$(peak "$evizad" -q -d "$dest" "$archive") rss_file=$(peak "$evizad" -q -d "$dest" "$local_file")
    mb=$(calc "$(stat -L -c %s "$local_file") / 1e6" 0)
    table+=$'\n'"| $name | $mb | $(calc "$(best pipe)") | $(calc "$(best url)") | $(calc "$(best pipe) / $(best url)" 2) | $(calc "$(best url8)") | $rss_url | $rss_file |"
    targets+=("$name: curl | evizad - over evizad URL (--connections 4);$(calc "$(best pipe) / $(best url)" 2);>=;3")
    targets+=("$name: peak MiB from the URL;$rss_url;<=;48")
done

# Only the bytes needed: nginx's own count of what it sent.
bytes="| What | Archive MB | Sent by nginx | % of the archive |
|---|--:|--:|--:|"
before=$(sent)
"$evizad" -l "$url/site.wpress" >/dev/null
listed=$(($(sent) - before))
bytes+=$'\n'"| \`-l\` of the site tree | $(calc "$size_site / 1e6" 0) | $listed | $(calc "100 * $listed / $size_site" 2) |"
for name in dump large; do
    file=$([ "$name" = dump ] && echo "$dump" || echo "$large")
    size=$(stat -L -c %s "$file")
    before=$(sent)
    "$evizad" -l "$url/$name.wpress" >"$scratch/listing"
    listed=$(($(sent) - before))
    entries=$(wc -l <"$scratch/listing")
    # The largest entry, by its stored size.
    read -r stored entry < <(sort -n -r "$scratch/listing" | head -n 1 | tr '\t' ' ')
    before=$(sent)
    "$evizad" -q -p "$url/$name.wpress" "$entry" | cksum >"$scratch/one-url"
    one=$(($(sent) - before))
    "$evizad" -q -p "$file" "$entry" | cksum >"$scratch/one-file"
    cmp -s "$scratch/one-url" "$scratch/one-file" || { echo "bench/url.sh: $entry differs from the URL" >&2; exit 1; }
    mb=$(calc "$size / 1e6" 0)
    bytes+=$'\n'"| \`-l\` of $(basename "$file") ($entries entries) | $mb | $listed | $(calc "100 * $listed / $size" 3) |"
    bytes+=$'\n'"| \`-p\` of its \`$entry\` alone (stored $stored bytes) | $mb | $one | $(calc "100 * $one / $size" 2) (entry + $(calc "100 * ($one - $stored) / $stored" 3) %) |"
    targets+=("listing $(basename "$file") ($mb MB): % of the archive sent;$(calc "100 * $listed / $size" 3);<;1")
    targets+=("$entry of $(basename "$file") alone: bytes sent / its stored size;$(calc "$one / $stored" 4);<;1.01")
done

# Drops: one run each through a fresh proxy (a fault fires once per proxy),
# against the fastest run through the proxy without a fault.
"$evizad" -q -d "$scratch/reference" "$dump"
drops="| Dropped at | Byte | s | Extra % | Retries said | Folder as the file's |
|---|--:|--:|--:|--:|---|"
clean=1e9
for _ in $(seq "$runs"); do
    rm -rf "$dest"
    s=$(seconds "$evizad" -q -d "$dest" "$paced/dump.wpress")
    clean=$(calc "$s < $clean ? $s : $clean")
done
drops+=$'\n'"| no drop | — | $clean | — | 0 | — |"
for percent in 30 60 90; do
    start "drop$percent"
    at=$((size_dump * percent / 100))
    rm -rf "$dest"
    s=$(seconds "$evizad" -q -d "$dest" "http://127.0.0.1:$proxy/drop/$at/dump.wpress" 2>"$scratch/drop.err")
    said=$(grep -c 'asking again' "$scratch/drop.err" || true)
    same=yes && diff -r -q "$scratch/reference" "$dest" >/dev/null || same=NO
    extra=$(calc "100 * ($s / $clean - 1)" 1)
    drops+=$'\n'"| $percent % | $at | $s | $extra | $said | $same |"
    targets+=("dump dropped at $percent %: extra time %;$extra;<;5")
    targets+=("dump dropped at $percent %: retries said, folder as the file's;$said $same;==;1 yes")
done

cat >"$out" <<EOF
## From a URL (nginx on loopback, each connection limited to $(calc "$rate / 1e6" 0) MB/s)

Each connection goes through the tests' proxy (\`tests/net/httpfixture.py --pace\`), which limits it to
$(calc "$rate / 1e6" 0) MB/s across the requests it carries, as object stores and download servers limit a connection
(nginx's \`limit_rate\` lets every request send its first second at full speed, so ranges of less than a
second's worth are never slowed by it). Fastest of $runs runs (hyperfine). \`curl -s URL | evizad -q -d DIR -\` is the way without URL support;
\`evizad -q -d DIR URL\` uses the default 4 connections. Peak memory is \`/usr/bin/time -f %M\` of one run.

$table

Bytes nginx sent (its access log's \`\$bytes_sent\`, heads included) for what only needs part of the archive:

$bytes

A connection dropped by the fault proxy at a share of the dump (one run each; the time without a drop is
the fastest of $runs through the same proxy):

$drops
EOF
for t in "${targets[@]}"; do
    IFS=';' read -r text value op limit <<<"$t"
    if [ "$op" = "==" ]; then
        met=MISSED && [ "$value" = "$limit" ] && met=met
    else
        met=MISSED && [ "$(awk "BEGIN { print ($value $op $limit) }")" = 1 ] && met=met
    fi
    printf -- '- %s: %s (target %s %s): %s\n' "$text" "$value" "$op" "$limit" "$met"
done

#!/usr/bin/env bash
# Builds the Debian package from BUILD_DIR and checks it as a user would meet
# it: lintian, the desktop entry and metainfo validators, the manual pages,
# the files it lists, the installed evizad on a backup made here, and the bash
# completion. Needs no display. Usage: package.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

build=${1:?usage: package.sh BUILD_DIR}
build=$(cd "$build" && pwd -P) || exit 1
app_id=org.diradad.Evizad

failed=0
fail() {
    echo "FAIL: package: $*"
    failed=1
}
pass() {
    echo "ok: $*"
}

for tool in dpkg-deb lintian desktop-file-validate appstreamcli man python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "FAIL: package: $tool is not installed (scripts/setup.sh installs it)"
        exit 1
    fi
done

work="$build/package-check"
rm -rf "$work"
mkdir -p "$work"

# The package, named after the version evizad reports.
cmake --build "$build" --target package >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"
    echo "FAIL: package: building the package failed"
    exit 1
}
version=$("$build/cli/evizad" --version | awk '{print $2; exit}')
deb="$build/package/diradad-evizad_${version}_amd64.deb"
[ -f "$deb" ] || {
    echo "FAIL: package: no $deb (evizad --version says $version)"
    exit 1
}
pass "built $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in
    *libqt5core5a*libqt5widgets5* | *libqt5widgets5*libqt5core5a*) pass "depends: $depends" ;;
    *) fail "the dependencies were not computed from the binaries: '$depends'" ;;
esac

# Errors fail; warnings and notes are shown.
if lintian --fail-on error --display-info "$deb" >"$work/lintian.log" 2>&1; then
    pass "lintian: no errors"
else
    fail "lintian reports errors"
fi
grep -v '^running with root privileges' "$work/lintian.log"

# A scratch root holding exactly what the package installs.
rootfs="$work/root"
dpkg-deb -x "$deb" "$rootfs" || fail "dpkg-deb -x failed"
missing=0
while read -r path; do
    path=${path#./}
    [ -n "$path" ] || continue
    if [ ! -e "$rootfs/$path" ]; then
        fail "listed but not unpacked: /$path"
        missing=1
    fi
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)
for path in usr/bin/evizad usr/bin/diradad-evizad \
    "usr/share/applications/$app_id.desktop" \
    "usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
    "usr/share/metainfo/$app_id.metainfo.xml" \
    usr/share/man/man1/evizad.1.gz usr/share/man/man1/diradad-evizad.1.gz \
    usr/share/bash-completion/completions/evizad \
    usr/share/doc/diradad-evizad/copyright usr/share/doc/diradad-evizad/changelog.gz; do
    [ -e "$rootfs/$path" ] || { fail "the package has no /$path"; missing=1; }
done
[ "$missing" = 0 ] && pass "every listed file unpacks, and the expected ones are there"
cmp -s "$rootfs/usr/share/doc/diradad-evizad/copyright" "$root/LICENSE" ||
    fail "the copyright file is not LICENSE"

# cmake --install puts the same files in the same places.
DESTDIR="$work/destdir" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    fail "cmake --install failed (see $work/install.log)"
if diff <(cd "$rootfs" && find . -type f | sort) <(cd "$work/destdir" && find . -type f | sort); then
    pass "cmake --install installs what the package holds"
else
    fail "cmake --install and the package differ in files"
fi

# Desktop entry, icon and metainfo agree on one id and validate offline.
desktop="$rootfs/usr/share/applications/$app_id.desktop"
metainfo="$rootfs/usr/share/metainfo/$app_id.metainfo.xml"
desktop-file-validate "$desktop" && pass "desktop-file-validate" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 && pass "appstreamcli validate" || {
    cat "$work/appstream.log"
    fail "appstreamcli validate"
}
grep -qx "Icon=$app_id" "$desktop" || fail "the desktop entry's icon is not $app_id"
grep -qx "Exec=diradad-evizad" "$desktop" || fail "the desktop entry does not start diradad-evizad"
grep -q "<id>$app_id</id>" "$metainfo" || fail "the metainfo id is not $app_id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
    fail "the metainfo does not launch $app_id.desktop"
grep -q '<project_license>MIT</project_license>' "$metainfo" || fail "the metainfo does not name the MIT license"
head -c 512 "$rootfs/usr/share/icons/hicolor/scalable/apps/$app_id.svg" | grep -q '<svg' ||
    fail "the icon is not an SVG"

# Manual pages: no warnings from man, and evizad(1) has every option of --help.
for page in "$rootfs"/usr/share/man/man1/*.1.gz; do
    if MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/page.err" && [ ! -s "$work/page.err" ]; then
        pass "man --warnings $(basename "$page")"
    else
        cat "$work/page.err"
        fail "man --warnings $(basename "$page")"
    fi
done
MANWIDTH=200 man -l "$rootfs/usr/share/man/man1/evizad.1.gz" 2>/dev/null | sed 's/‐/-/g' >"$work/evizad.txt"
sed -n '/^OPTIONS/,/^[A-Z]/p' "$work/evizad.txt" >"$work/options.txt"
# The names on each option line of --help: "-d, --directory=DIR" gives "-d --directory".
option_lines=()
while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]+- ]] || continue
    spec=${line#"${line%%-*}"}
    spec=${spec%%  *}
    names=""
    for word in ${spec//,/ }; do
        [[ $word == -* ]] && names+="${word%%=*} "
    done
    option_lines+=("$names")
done < <("$build/cli/evizad" --help)
[ ${#option_lines[@]} -gt 0 ] || fail "no options read from evizad --help"
for names in "${option_lines[@]}"; do
    for name in $names; do
        grep -qE -- "(^|[ ,])$name([ ,=]|\$)" "$work/options.txt" || fail "evizad(1) does not describe $name"
    done
done
for section in SYNOPSIS OPTIONS 'EXIT STATUS' PASSWORDS EXAMPLES; do
    grep -q "^$section" "$work/evizad.txt" || fail "evizad(1) has no $section section"
done
grep -q "evizad $version" "$work/evizad.txt" || fail "evizad(1) does not name version $version"
pass "evizad(1) describes every option: $(echo ${option_lines[@]})"

# The installed evizad, from the scratch root, on a backup made here.
mkdir -p "$work/expected/wp-content/uploads/2024" "$work/run"
printf 'hello\n' >"$work/expected/index.php"
printf 'CREATE TABLE wp_posts (id INT);\n' >"$work/expected/database.sql"
head -c 30000 /dev/urandom >"$work/expected/wp-content/uploads/2024/photo.jpg"
python3 "$root/tests/support/write_plain_archive.py" "$work/expected" "$work/site.2024.wpress" \
    . index.php "" database.sql wp-content/uploads/2024 photo.jpg || fail "could not write the archive"
installed="$rootfs/usr/bin/evizad"
[ "$("$installed" --version)" = "evizad $version" ] || fail "the installed evizad does not report $version"
listing=$("$installed" -l "$work/site.2024.wpress") || fail "evizad -l failed on the installed program"
for path in index.php database.sql wp-content/uploads/2024/photo.jpg; do
    grep -q "$path" <<<"$listing" || fail "evizad -l does not list $path"
done
(cd "$work/run" && "$installed" -q "$work/site.2024.wpress") || fail "the installed evizad failed to extract"
if diff -r "$work/expected" "$work/run/site"; then
    pass "the installed evizad extracts a backup exactly"
else
    fail "the installed evizad extracted other files"
fi

# The completion loads cleanly, offers evizad's options, folders after -d and
# .wpress files for the archive.
completion="$rootfs/usr/share/bash-completion/completions/evizad"
if [ ! -f /usr/share/bash-completion/bash_completion ]; then
    fail "bash-completion is not installed (scripts/setup.sh installs it)"
else
    mkdir -p "$work/comp/folder"
    touch "$work/comp/site.wpress" "$work/comp/notes.txt"
    (cd "$work/comp" && PATH="$rootfs/usr/bin:$PATH" bash --norc --noprofile -s "$completion") \
        >"$work/completion.txt" 2>"$work/completion.err" <<'EOF'
source /usr/share/bash-completion/bash_completion
source "$1" || exit 1
complete -p evizad >/dev/null || exit 1
compopt() { :; } # only works inside a completion readline started
comp() { # comp WORD... : completes the last word
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _evizad evizad "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    echo "$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')"
}
comp evizad -
comp evizad ""
comp evizad -d ""
comp evizad --password-file ""
EOF
    status=$?
    if [ "$status" -ne 0 ] || [ -s "$work/completion.err" ]; then
        cat "$work/completion.err"
        fail "the completion script does not load cleanly"
    else
        mapfile -t replies <"$work/completion.txt"
        # One name of each option is offered (the long one where there is one).
        for names in "${option_lines[@]}"; do
            offered=0
            for name in $names; do
                [[ " ${replies[0]-} " == *" $name "* || " ${replies[0]-} " == *" $name= "* ]] && offered=1
            done
            [ "$offered" = 1 ] || fail "completion offers none of $names(got: ${replies[0]-})"
        done
        [ "${replies[1]-}" = "folder site.wpress " ] || fail "the archive completes to '${replies[1]-}', not the folder and site.wpress"
        [ "${replies[2]-}" = "folder " ] || fail "-d completes to '${replies[2]-}', not the folder"
        [ "${replies[3]-}" = "folder notes.txt site.wpress " ] || fail "--password-file completes to '${replies[3]-}', not every file"
        pass "completion: options, folders after -d, .wpress archives"
    fi
fi

if [ "$failed" -ne 0 ]; then
    echo "FAIL: package"
    exit 1
fi
echo "PASS: package"

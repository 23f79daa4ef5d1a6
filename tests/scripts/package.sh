#!/usr/bin/env bash
# Builds the two Debian packages from BUILD_DIR and checks them as a user
# would meet them: lintian (no errors, no hardening tags), the file each one
# holds, that the command line pulls no graphical library, the desktop entry,
# metainfo and MIME type (the MIME database built from the package maps
# *.wpress to it), the manual pages, the installed evizad on a backup made
# here, and the bash completion. Needs no display. Usage: package.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

build=${1:?usage: package.sh BUILD_DIR}
build=$(cd "$build" && pwd -P) || exit 1
app_id=org.diradad.Evizad
mime_type=application/x-wpress

failed=0
fail() {
    echo "FAIL: package: $*"
    failed=1
}
pass() {
    echo "ok: $*"
}

for tool in dpkg-deb lintian desktop-file-validate appstreamcli man python3 update-mime-database \
    update-desktop-database ldd; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "FAIL: package: $tool is not installed (scripts/setup.sh installs it)"
        exit 1
    fi
done

work="$build/package-check"
rm -rf "$work"
mkdir -p "$work"

# The packages, named after the version evizad reports.
rm -f "$build"/package/*.deb
cmake --build "$build" --target package >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"
    echo "FAIL: package: building the packages failed"
    exit 1
}
version=$("$build/cli/evizad" --version | awk '{print $2; exit}')
arch=$(dpkg --print-architecture)
cli_deb="$build/package/evizad_${version}_${arch}.deb"
gui_deb="$build/package/diradad-evizad_${version}_${arch}.deb"
for deb in "$cli_deb" "$gui_deb"; do
    [ -f "$deb" ] || {
        echo "FAIL: package: no $deb (evizad --version says $version)"
        exit 1
    }
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): the version is not $version"
done
# shellcheck disable=SC2012
[ "$(ls "$build/package"/*.deb | wc -l)" = 2 ] || fail "other packages than evizad and diradad-evizad: $(ls "$build/package")"
pass "built $(basename "$cli_deb") and $(basename "$gui_deb")"

# The command line depends on QtCore and the three libraries, never on the
# toolkit's graphical part.
cli_depends=$(dpkg-deb -f "$cli_deb" Depends)
case $cli_depends in
    *libqt5gui* | *libqt5widgets* | *libgl* | *libx11* | *libxcb* | *diradad-evizad*)
        fail "evizad depends on a graphical library: '$cli_depends'" ;;
    *libqt5core5a*libssl* | *libssl*libqt5core5a*) pass "evizad depends: $cli_depends" ;;
    *) fail "evizad's dependencies were not computed from the binary: '$cli_depends'" ;;
esac
# URLs are read with Debian's libcurl, linked as its shared library.
case $cli_depends in
    *libcurl4*) pass "evizad depends on Debian's libcurl" ;;
    *) fail "evizad does not depend on Debian's libcurl package: '$cli_depends'" ;;
esac
gui_depends=$(dpkg-deb -f "$gui_deb" Depends)
case $gui_depends in
    *"evizad (= $version)"*libqt5widgets5* | *libqt5widgets5*"evizad (= $version)"*)
        pass "diradad-evizad depends: $gui_depends" ;;
    *) fail "diradad-evizad does not depend on evizad $version and the toolkit's widgets: '$gui_depends'" ;;
esac
[ "$(dpkg-deb -f "$gui_deb" Recommends)" = xdg-utils ] ||
    fail "diradad-evizad does not recommend xdg-utils, which opens the extracted folder"
# The databases of desktop entries, MIME types and icons are rebuilt by their
# keepers' triggers, which the package activates.
dpkg-deb --ctrl-tarfile "$gui_deb" | tar -xO ./triggers >"$work/triggers" 2>/dev/null || true
for dir in /usr/share/applications /usr/share/mime/packages /usr/share/icons/hicolor; do
    grep -qx "activate-noawait $dir" "$work/triggers" || fail "diradad-evizad does not activate the trigger on $dir"
done
# Listed whole first: under pipefail, grep -q leaving early would fail tar's write.
control=$(dpkg-deb --ctrl-tarfile "$cli_deb" | tar -t)
grep -qE '^\./(triggers|postinst|postrm)$' <<<"$control" &&
    fail "evizad has maintainer scripts or triggers it does not need"

# Every compilation of the build had fortification and the stack protector:
# lintian sees those only through the functions a binary calls, and neither
# binary calls one it can tell apart (their overrides say why).
if python3 - "$build/compile_commands.json" <<'EOF'
import json, sys
bare = [c["file"] for c in json.load(open(sys.argv[1]))
        if "-D_FORTIFY_SOURCE=2" not in c["command"] or "-fstack-protector-strong" not in c["command"]]
if bare:
    print("\n".join(bare))
sys.exit(1 if bare else 0)
EOF
then
    pass "every source is compiled fortified and with the stack protector"
else
    fail "sources compiled without fortification or the stack protector"
fi

# Errors fail, and so does any hardening tag (fortify, stack protector, relro,
# bindnow, PIE); the rest is shown.
lintian --pedantic --display-info --fail-on error "$cli_deb" "$gui_deb" >"$work/lintian.log" 2>&1 ||
    fail "lintian reports errors"
grep -v '^running with root privileges' "$work/lintian.log"
if grep -q 'hardening-' "$work/lintian.log"; then
    fail "lintian finds a binary built without Debian's hardening"
else
    pass "lintian: no errors, no hardening tags"
fi

# A scratch root per package, holding exactly what it installs.
cli_root="$work/root-evizad"
gui_root="$work/root-diradad-evizad"
check_files() { # check_files ROOT DEB EXPECTED...
    local rootfs=$1 deb=$2
    shift 2
    dpkg-deb -x "$deb" "$rootfs" || fail "dpkg-deb -x $(basename "$deb") failed"
    diff <(printf '%s\n' "$@" | sort) <(cd "$rootfs" && find . -type f | sed 's|^\./||' | sort) >"$work/files.diff" &&
        pass "$(basename "$deb") holds exactly its $# files" || {
        cat "$work/files.diff"
        fail "$(basename "$deb") does not hold the files it should (< missing, > unexpected)"
    }
}
check_files "$cli_root" "$cli_deb" usr/bin/evizad \
    usr/share/bash-completion/completions/evizad \
    usr/share/lintian/overrides/evizad \
    usr/share/man/man1/evizad.1.gz \
    usr/share/doc/evizad/copyright usr/share/doc/evizad/changelog.gz
check_files "$gui_root" "$gui_deb" usr/bin/diradad-evizad \
    usr/share/lintian/overrides/diradad-evizad \
    "usr/share/applications/$app_id.desktop" \
    "usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
    "usr/share/icons/hicolor/"{16x16,32x32,48x48,64x64,128x128,256x256}"/apps/$app_id.png" \
    "usr/share/metainfo/$app_id.metainfo.xml" \
    "usr/share/mime/packages/$app_id.xml" \
    usr/share/man/man1/diradad-evizad.1.gz \
    usr/share/doc/diradad-evizad/copyright usr/share/doc/diradad-evizad/changelog.gz
# dpkg itself takes both, triggers included, into a database of its own
# (the libraries they need are not in it).
if [ "$(id -u)" = 0 ]; then
    dpkg_root="$work/root-dpkg"
    mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates" "$dpkg_root/var/lib/dpkg/triggers"
    touch "$dpkg_root/var/lib/dpkg/status"
    if dpkg --root="$dpkg_root" --log="$work/dpkg.log" --force-depends -i "$cli_deb" "$gui_deb" >"$work/dpkg-i.log" 2>&1 &&
        [ "$(dpkg --root="$dpkg_root" -s diradad-evizad | sed -n 's/^Status: //p')" = "install ok installed" ]; then
        pass "dpkg installs both into a scratch root"
    else
        cat "$work/dpkg-i.log"
        fail "dpkg does not install the packages into a scratch root"
    fi
fi
for rootfs in "$cli_root" "$gui_root"; do
    for copyright in "$rootfs"/usr/share/doc/*/copyright; do
        cmp -s "$copyright" "$root/LICENSE" || fail "${copyright#"$work"/} is not LICENSE"
    done
done

# What the dynamic linker loads for the unpacked evizad: nothing graphical.
ldd "$cli_root/usr/bin/evizad" >"$work/ldd.txt" 2>&1 || fail "ldd evizad failed"
if grep -qE 'libQt5(Gui|Widgets)|libGL|libEGL|libX11|libxcb|libwayland' "$work/ldd.txt"; then
    cat "$work/ldd.txt"
    fail "the unpacked evizad loads a graphical library"
else
    pass "the unpacked evizad loads no graphical library"
fi

# cmake --install puts the same files in the same places as both packages.
DESTDIR="$work/destdir" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    fail "cmake --install failed (see $work/install.log)"
if diff <({ (cd "$cli_root" && find . -type f) && (cd "$gui_root" && find . -type f); } | sort) \
    <(cd "$work/destdir" && find . -type f | sort); then
    pass "cmake --install installs what the two packages hold"
else
    fail "cmake --install and the packages differ in files"
fi

# Desktop entry, icon, metainfo and MIME type agree on one id and one type
# and validate offline.
desktop="$gui_root/usr/share/applications/$app_id.desktop"
metainfo="$gui_root/usr/share/metainfo/$app_id.metainfo.xml"
desktop-file-validate "$desktop" && pass "desktop-file-validate" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 && pass "appstreamcli validate" || {
    cat "$work/appstream.log"
    fail "appstreamcli validate"
}
grep -qx "Icon=$app_id" "$desktop" || fail "the desktop entry's icon is not $app_id"
grep -qx "Exec=diradad-evizad %f" "$desktop" || fail "the desktop entry does not start diradad-evizad on a file"
grep -qx "MimeType=$mime_type;" "$desktop" || fail "the desktop entry does not take $mime_type"
grep -qx "StartupWMClass=diradad-evizad" "$desktop" || fail "the desktop entry does not name the window's class"
grep -q "<id>$app_id</id>" "$metainfo" || fail "the metainfo id is not $app_id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
    fail "the metainfo does not launch $app_id.desktop"
grep -q "<mediatype>$mime_type</mediatype>" "$metainfo" || fail "the metainfo does not provide $mime_type"
grep -q '<project_license>MIT</project_license>' "$metainfo" || fail "the metainfo does not name the MIT license"
grep -q '<svg' <<<"$(head -c 512 "$gui_root/usr/share/icons/hicolor/scalable/apps/$app_id.svg")" ||
    fail "the icon is not an SVG"

# The MIME and desktop databases built from the scratch root, as the
# triggers build them on a system: *.wpress is the type, with its comment
# and the generic archive icon, and the window opens it.
update-mime-database "$gui_root/usr/share/mime" >"$work/mime.log" 2>&1 || {
    cat "$work/mime.log"
    fail "update-mime-database failed"
}
mime_ok=1
grep -qx "50:$mime_type:\*\.wpress" "$gui_root/usr/share/mime/globs2" || mime_ok=0
grep -qx "$mime_type:package-x-generic" "$gui_root/usr/share/mime/generic-icons" || mime_ok=0
grep -q '<comment>WordPress site backup</comment>' "$gui_root/usr/share/mime/$mime_type.xml" || mime_ok=0
[ "$mime_ok" = 1 ] && pass "update-mime-database maps *.wpress to $mime_type" ||
    fail "the MIME database does not map *.wpress to $mime_type with its comment and icon"
update-desktop-database "$gui_root/usr/share/applications" >"$work/desktopdb.log" 2>&1 || {
    cat "$work/desktopdb.log"
    fail "update-desktop-database failed"
}
grep -qx "$mime_type=$app_id.desktop;" "$gui_root/usr/share/applications/mimeinfo.cache" &&
    pass "update-desktop-database opens $mime_type with $app_id.desktop" ||
    fail "the desktop database does not open $mime_type with the window"

# Manual pages: no warnings from man, and evizad(1) has every option of --help.
for page in "$cli_root"/usr/share/man/man1/*.1.gz "$gui_root"/usr/share/man/man1/*.1.gz; do
    if MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/page.err" && [ ! -s "$work/page.err" ]; then
        pass "man --warnings $(basename "$page")"
    else
        cat "$work/page.err"
        fail "man --warnings $(basename "$page")"
    fi
done
MANWIDTH=200 man -l "$cli_root/usr/share/man/man1/evizad.1.gz" 2>/dev/null | sed 's/‐/-/g' >"$work/evizad.txt"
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
installed="$cli_root/usr/bin/evizad"
[ "$("$installed" --version)" = "evizad $version" ] || fail "the installed evizad does not report $version"
listing=$("$installed" -l "$work/site.2024.wpress") || fail "evizad -l failed on the installed program"
for path in index.php database.sql wp-content/uploads/2024/photo.jpg; do
    grep -q "$path" <<<"$listing" || fail "evizad -l does not list $path"
done
(cd "$work/run" && "$installed" -q "$work/site.2024.wpress") || fail "the installed evizad failed to extract"
if diff -r "$work/expected" "$work/run/site.2024"; then
    pass "the installed evizad extracts a backup exactly"
else
    fail "the installed evizad extracted other files"
fi

# The completion loads cleanly, offers evizad's options, folders after -d and
# .wpress files for the archive.
completion="$cli_root/usr/share/bash-completion/completions/evizad"
if [ ! -f /usr/share/bash-completion/bash_completion ]; then
    fail "bash-completion is not installed (scripts/setup.sh installs it)"
else
    mkdir -p "$work/comp/folder"
    touch "$work/comp/site.wpress" "$work/comp/notes.txt"
    (cd "$work/comp" && PATH="$cli_root/usr/bin:$PATH" bash --norc --noprofile -s "$completion") \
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

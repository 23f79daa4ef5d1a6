#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those still missing.
# Usage: setup.sh [window]; with "window", only what building the window
# needs (./run.sh), else what every test and check needs too (./test.sh).
# Not root and without sudo, it says what to run as root and exits 1.
set -euo pipefail

packages=(
    build-essential cmake pkg-config ccache
    qtbase5-dev libssl-dev zlib1g-dev libbz2-dev libdeflate-dev
    libcurl4-openssl-dev
)
if [ "${1:-}" != window ]; then
    packages+=(
        xvfb xdotool x11-utils imagemagick fonts-dejavu-core python3
        clang libclang-rt-14-dev
        dpkg-dev fakeroot file lintian desktop-file-utils shared-mime-info appstream help2man man-db
        bash-completion
        strace
        nginx openssl
    )
fi
# Without --no-install-recommends a GTK platform theme comes along and
# replaces the toolkit's own dialogs with native ones that tests cannot drive.

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        # A minimal system has no sudo: say what root must run instead.
        {
            echo "setup.sh: these Debian packages are missing: ${missing[*]}"
            echo "setup.sh: sudo is not installed; as root, run:"
            echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
        } >&2
        exit 1
    fi
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Renders dist/org.diradad.Evizad.svg into the PNG sizes under dist/icons/:
# the window embeds them and the package installs them beside the SVG, so
# neither needs the toolkit's SVG plugin. Run it after changing the SVG
# (needs rsvg-convert, from librsvg2-bin).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
svg="$root/dist/org.diradad.Evizad.svg"
command -v rsvg-convert >/dev/null || { echo "icons: rsvg-convert is needed (apt-get install librsvg2-bin)"; exit 1; }
for size in 16 32 48 64 128 256; do
    mkdir -p "$root/dist/icons/${size}x${size}"
    rsvg-convert --width "$size" --height "$size" --format png \
        --output "$root/dist/icons/${size}x${size}/org.diradad.Evizad.png" "$svg"
done

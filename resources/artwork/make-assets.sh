#!/usr/bin/env bash
# Renders the program's pictures in ../assets from icon.mvg (ImageMagick's own vector format):
# icon-256.png, icon.png (128 pixels), icon.ico (16 to 256 pixels) and velmo-logo.png.
set -euo pipefail
cd "$(dirname "$0")"
out=../assets
mkdir -p "$out"
convert -background none mvg:icon.mvg -resize 256x256 -depth 8 -strip "PNG32:$out/icon-256.png"
convert "$out/icon-256.png" -resize 128x128 -depth 8 -strip "PNG32:$out/icon.png"
convert "$out/icon-256.png" -define icon:auto-resize=256,128,64,48,32,24,16 "$out/icon.ico"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
convert -size 560x160 xc:none \( "$out/icon-256.png" -resize 136x136 \) -geometry +12+12 -composite \
    -font "$font" -pointsize 64 -fill '#0e4f5f' -annotate +170+100 'Velmo' \
    -font "${font/-Bold/}" -pointsize 26 -fill '#c2410c' -annotate +174+138 'Kestrel' \
    -trim +repage -bordercolor none -border 16 -depth 8 -strip "PNG32:$out/velmo-logo.png"

#!/bin/sh
# Draws the program icon res/rq7_update_tool.png (48 x 48, 32-bit colour, the window's) with
# ImageMagick: a memory card with the device's name and a download arrow; and renders the same
# picture from res/rq7_update_tool.svg at 128 and 256 pixels for menus and docks. Run it again
# after a change (of the drawing here and of the SVG alike) and keep the results in the
# repository, so the build needs no ImageMagick.
set -eu
res="$(dirname "$0")/../res"
out="$res/rq7_update_tool.png"
convert -size 48x48 xc:none \
  -fill '#2b4c7e' -stroke '#16294a' -strokewidth 1.5 \
  -draw 'polygon 7.5,3.5 30.5,3.5 38.5,11.5 38.5,44.5 7.5,44.5' \
  -stroke none -fill '#e8c14a' \
  -draw 'rectangle 11,6 13,13' -draw 'rectangle 16,6 18,13' \
  -draw 'rectangle 21,6 23,13' -draw 'rectangle 26,6 28,13' \
  -fill white -font DejaVu-Sans-Bold -pointsize 10 \
  -draw "text 10,26 'RQ7'" \
  -fill '#2e9d4a' -stroke white -strokewidth 1.5 -draw 'circle 35,35 35,45' \
  -stroke none -fill white \
  -draw 'polygon 32.5,28.5 37.5,28.5 37.5,34 41,34 35,41 29,34 32.5,34' \
  -define png:color-type=6 "PNG32:$out"
for size in 128 256; do
  # A density that gives at least the size, so the picture is drawn there, not enlarged.
  convert -density $((size * 2)) -background none "$res/rq7_update_tool.svg" \
    -resize ${size}x${size} -define png:color-type=6 "PNG32:$res/rq7_update_tool_${size}.png"
done

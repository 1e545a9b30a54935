#!/usr/bin/env bash
# Draws the panel's images with ImageMagick. The PNGs are committed; run this
# only after changing a drawing: resources/draw.sh
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p arrows db images misc

# Palette: readable on the light Fusion background and on coloured buttons.
GREEN='#2e9d3a'  DKGREEN='#1d6e27'
RED='#d23a2f'    DKRED='#8f1f18'
BLUE='#2f6fc4'   DKBLUE='#1d4b8a'
YELLOW='#f2b705' DKYELLOW='#9a7400'
GREY='#6b6f75'   LIGHT='#f4f5f7'

ROUND='stroke-linecap round stroke-linejoin round'

# No time chunks, so that redrawing unchanged images changes no file.
img() { convert -size "$1" xc:none "${@:3}" -define png:exclude-chunks=date,time "$2"; }

# --- arrows: white arrows with a dark rim, for dark or coloured buttons ---
arrow='-fill white -stroke #3a3d42 -strokewidth 3'
img 64x64 arrows/white_up.png    $arrow -draw "polygon 32,6 60,38 42,38 42,58 22,58 22,38 4,38"
img 64x64 arrows/white_down.png  $arrow -draw "polygon 32,58 60,26 42,26 42,6 22,6 22,26 4,26"
img 64x64 arrows/white_left.png  $arrow -draw "polygon 6,32 38,4 38,22 58,22 58,42 38,42 38,60"
img 64x64 arrows/white_right.png $arrow -draw "polygon 58,32 26,4 26,22 6,22 6,42 26,42 26,60"

# --- db: a database drum with a sign in the lower right corner ---
drum() {
    img 64x64 "$1" \
        -fill "$BLUE" -stroke "$DKBLUE" -strokewidth 2 \
        -draw "rectangle 6,12 44,48" -draw "ellipse 25,48 19,7 0,180" \
        -stroke none -draw "rectangle 7,13 43,47" \
        -fill '#5b93dc' -stroke "$DKBLUE" -strokewidth 2 -draw "ellipse 25,12 19,7 0,360" \
        -fill none -stroke '#a9c6ee' -strokewidth 2 \
        -draw "arc 6,18 44,32 20,160" -draw "arc 6,30 44,44 20,160" \
        "${@:2}"
}
badge='-stroke white -strokewidth 2'
drum db/db_add.png    -fill "$GREEN" $badge -draw "circle 47,47 47,31" \
    -stroke white -strokewidth 5 -draw "line 47,39 47,55" -draw "line 39,47 55,47"
drum db/db_remove.png -fill "$RED" $badge -draw "circle 47,47 47,31" \
    -stroke white -strokewidth 5 -draw "line 39,47 55,47"
drum db/db_commit.png -fill "$GREEN" $badge -draw "circle 47,47 47,31" \
    -fill none -stroke white -strokewidth 5 -draw "$ROUND line 39,47 45,53 line 45,53 55,41"
drum db/db_update.png -fill "$YELLOW" $badge -draw "circle 47,47 47,31" \
    -fill white -stroke none -font DejaVu-Sans-Bold -pointsize 22 -gravity center -annotate +15+16 '↻' 

# --- images ---
img 64x64 images/add.png -fill "$GREEN" -stroke "$DKGREEN" -strokewidth 2 \
    -draw "roundrectangle 24,4 40,60 4,4" -draw "roundrectangle 4,24 60,40 4,4" \
    -stroke none -draw "rectangle 25,25 39,39"
img 64x64 images/delete.png -fill "$RED" -stroke "$DKRED" -strokewidth 2 \
    -draw "roundrectangle 14,16 50,60 4,4" -draw "roundrectangle 8,8 56,15 3,3" \
    -draw "roundrectangle 24,3 40,9 2,2" \
    -stroke white -strokewidth 4 -draw "line 24,24 24,52" -draw "line 32,24 32,52" -draw "line 40,24 40,52"
img 64x64 images/up_1.png   -fill "$BLUE" -stroke "$DKBLUE" -strokewidth 2 -draw "polygon 32,8 60,52 4,52"
img 64x64 images/down_1.png -fill "$BLUE" -stroke "$DKBLUE" -strokewidth 2 -draw "polygon 32,56 60,12 4,12"
img 64x64 images/empty.png
img 64x64 images/exit.png -fill "$RED" -stroke "$DKRED" -strokewidth 2 -draw "circle 32,32 32,3" \
    -fill white -stroke none -draw "roundrectangle 19,19 45,45 3,3"
img 64x64 images/play.png -fill "$GREEN" -stroke "$DKGREEN" -strokewidth 2 -draw "circle 32,32 32,3" \
    -fill white -stroke none -draw "polygon 24,16 50,32 24,48"
img 64x64 images/receipt.png -fill white -stroke "$GREY" -strokewidth 3 \
    -draw "polygon 10,4 42,4 54,16 54,60 10,60" -fill "$LIGHT" -draw "polygon 42,4 42,16 54,16" \
    -stroke "$BLUE" -strokewidth 3 -draw "line 18,26 46,26" -draw "line 18,36 46,36" -draw "line 18,46 36,46"
img 64x64 images/reset.png -fill none -stroke "$BLUE" -strokewidth 7 -draw "arc 10,10 54,54 300,230" \
    -fill "$BLUE" -stroke none -draw "polygon 36,2 56,14 34,26"
img 64x64 images/notis.png -fill "$YELLOW" -stroke "$DKYELLOW" -strokewidth 2 \
    -draw "roundrectangle 4,4 60,60 10,10" \
    -fill '#3a3d42' -stroke none -draw "roundrectangle 27,12 37,40 4,4" -draw "circle 32,50 32,44"
# Check-box indicators, drawn at their shown size of 32 x 32.
img 32x32 images/unchecked.png -fill white -stroke "$GREY" -strokewidth 2 -draw "roundrectangle 2,2 29,29 5,5"
img 32x32 images/check.png -fill "$GREEN" -stroke "$DKGREEN" -strokewidth 2 -draw "roundrectangle 2,2 29,29 5,5" \
    -fill none -stroke white -strokewidth 4 -draw "$ROUND line 8,16 14,22 line 14,22 24,10"

# --- misc ---
img 64x64 misc/checked_v.png -fill none -stroke "$GREEN" -strokewidth 10 -draw "$ROUND line 9,33 26,50 line 26,50 56,15"
img 64x64 misc/enter_button.png -fill none -stroke "$GREY" -strokewidth 6 -draw "polyline 52,10 52,40 16,40" \
    -fill "$GREY" -stroke none -draw "polygon 4,40 20,26 20,54"
lamp() { # lamp file colour dark
    img 64x64 "$1" -fill "$2" -stroke "$3" -strokewidth 3 -draw "circle 32,32 32,4" \
        -fill 'rgba(255,255,255,0.55)' -stroke none -draw "ellipse 24,22 10,6 0,360"
}
lamp misc/green_circle_2.png "$GREEN" "$DKGREEN"
lamp misc/red_circle_2.png   "$RED"   "$DKRED"
img 64x64 misc/info.png -fill "$BLUE" -stroke "$DKBLUE" -strokewidth 2 -draw "circle 32,32 32,3" \
    -fill white -stroke none -draw "circle 32,17 32,12" -draw "roundrectangle 27,25 37,52 3,3"
cp images/notis.png misc/notis.png
img 64x64 misc/stop_1.png -fill "$RED" -stroke "$DKRED" -strokewidth 2 \
    -draw "polygon 20,3 44,3 61,20 61,44 44,61 20,61 3,44 3,20" \
    -fill none -stroke white -strokewidth 3 -draw "polygon 22,8 42,8 56,22 56,42 42,56 22,56 8,42 8,22" \
    -fill white -stroke none -draw "roundrectangle 14,28 50,36 2,2"
img 64x64 misc/stop_3.png -fill "$RED" -stroke "$DKRED" -strokewidth 2 -draw "roundrectangle 6,6 58,58 8,8" \
    -fill white -stroke none -draw "roundrectangle 20,18 28,46 2,2" -draw "roundrectangle 36,18 44,46 2,2"

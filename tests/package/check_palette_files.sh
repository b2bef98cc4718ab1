#!/usr/bin/env bash
# Runs palettebitmaps into a fresh folder and checks what it wrote: each
# picture as a 24 by 24 BMP of 4 bits per pixel and a PNG with the same
# pixels. pngcheck and ImageMagick are used when they are installed.
#   check_palette_files.sh PALETTEBITMAPS OUTDIR
set -euo pipefail
tool=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
"$tool" --scale 4 "$out" >/dev/null
fail() { echo "check_palette_files: $*" >&2; exit 1; }
for name in TPOP3CLI TSYNCPOP3CLI; do
  bmp=$out/$name.bmp
  png=$out/$name.png
  for f in "$bmp" "$png" "$out/$name-x4.png"; do [ -s "$f" ] || fail "$f not written"; done
  [ "$(head -c 2 "$bmp")" = BM ] || fail "$bmp: no BMP signature"
  [ "$(stat -c %s "$bmp")" = 406 ] || fail "$bmp: not 406 bytes (file header, info header, 16 colours, 24 rows of 12 bytes)"
  [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png: no PNG signature"
  if command -v pngcheck >/dev/null; then
    pngcheck -q "$png" "$out/$name-x4.png" >/dev/null || fail "pngcheck rejects $png"
  fi
  if command -v identify >/dev/null && command -v compare >/dev/null; then
    [ "$(identify -format '%m %w %h %z' "$bmp")" = "BMP3 24 24 4" ] || fail "$bmp: $(identify "$bmp")"
    [ "$(identify -format '%m %w %h' "$png")" = "PNG 24 24" ] || fail "$png: $(identify "$png")"
    [ "$(identify -format '%w %h' "$out/$name-x4.png")" = "96 96" ] || fail "$name-x4.png is not 96 by 96"
    diff=$(compare -metric AE "$bmp" "$png" null: 2>&1 || true)
    [ "$diff" = 0 ] || fail "$name: BMP and PNG differ in $diff pixels"
  fi
done
echo "check_palette_files: ok"

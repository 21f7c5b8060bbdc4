#!/usr/bin/env bash
# Writes the fuzz targets' seed corpora into fuzz/corpus from sample containers:
#   scripts/make-fuzz-seeds.sh [CONTAINER...]
# Without arguments it encodes a tiny sample (5 dates of 16 x 24 pixels, 2
# bands) into out/fuzz-sample/ with the encode_read example, a plain and a
# rectified container, and seeds from those. Files of fuzz/regressions are
# replayed beside the corpora and are not touched here.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VESK_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
targets=(make_fuzz_seeds)
if [ "$#" -eq 0 ]; then targets+=(make_sample encode_read); fi
cmake --build "$build" --target "${targets[@]}"

containers=("$@")
if [ "${#containers[@]}" -eq 0 ]; then
  work="$root/out/fuzz-sample"
  rm -rf "$work"
  "$build/apps/make_sample/make_sample" --out "$work/tifs" --width 24 --height 16 --dates 5 --bands 2 --seed 7
  "$build/examples/encode_read/encode_read" --data "$work/tifs" --out "$work" --bands 2 --epochs 4 \
    --hash-size 10 --residual-threshold 0.005 >/dev/null
  containers=("$work/sample.vesk" "$work/sample-rectified.vesk")
fi
rm -rf "$root/fuzz/corpus"
"$build/fuzz/make_fuzz_seeds" "$root/fuzz/corpus" "${containers[@]}"

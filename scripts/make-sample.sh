#!/usr/bin/env bash
# Writes the synthetic sample time series (a folder of dated GeoTIFFs), building
# the generator first when needed. Options go to the generator unchanged:
#   scripts/make-sample.sh [--out DIR] [--seed N] [--width W] [--height H] [--dates N] [--bands N]
# Without --out the sample goes to out/sample in the repository (ignored by git).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -f "$root/build/build.ninja" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$root/build" --target make_sample

args=("$@")
have_out=0
for a in "${args[@]}"; do
  case "$a" in --out|--out=*) have_out=1 ;; esac
done
if [ "$have_out" -eq 0 ]; then args+=(--out "$root/out/sample"); fi
exec "$root/build/apps/make_sample/make_sample" "${args[@]}"

#!/usr/bin/env bash
# Main job on a fresh machine: install, build what this job runs (vesklib, the
# sample writer and examples/encode_read; tests, benchmarks and the LibTorch
# pieces are built by ./test.sh), write the synthetic sample (36 dated 6-band
# GeoTIFFs in out/sample), then encode it into one .vesk container with its
# residual track, read it back and print the summary. The build takes a few
# minutes on two cores, the training of the sample seconds.
#   ./run.sh [--jobs N]    (or CMAKE_BUILD_PARALLEL_LEVEL=N ./run.sh; default: every core)
set -euo pipefail
cd "$(dirname "$0")"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs|-j) jobs="${2:?--jobs needs a number}"; shift 2 ;;
    --jobs=*) jobs="${1#--jobs=}"; shift ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
jobs="${jobs:-$(nproc)}"
scripts/install-deps.sh
scripts/build.sh --jobs "$jobs" --target vesklib --target make_sample --target encode_read
build/apps/vesklib/vesklib --version
scripts/make-sample.sh --out out/sample
build/examples/encode_read/encode_read --data out/sample --out out/encode_read

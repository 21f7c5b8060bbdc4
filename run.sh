#!/usr/bin/env bash
# Main job on a fresh machine: install, build what this job runs (vesklib, the
# sample writer and examples/encode_read; tests, benchmarks and the LibTorch
# pieces are built by ./test.sh), write the synthetic sample (36 dated 6-band
# GeoTIFFs in out/sample), encode it through the command line (vesklib
# auto_encode: probe, plan, train, write), check the container, then read it
# back and print the summary (examples/encode_read --read-back). The batch cap
# keeps the CPU training to about a minute on two cores.
#   ./run.sh [--jobs N]    (or CMAKE_BUILD_PARALLEL_LEVEL=N ./run.sh; default: every core)
set -euo pipefail
cd "$(dirname "$0")"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs|-j) jobs="${2:?--jobs needs a number}"; shift 2 ;;
    --jobs=*) jobs="${1#--jobs=}"; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
jobs="${jobs:-$(nproc)}"
scripts/install-deps.sh
scripts/build.sh --jobs "$jobs" --target vesklib --target make_sample --target encode_read
vesklib=build/apps/vesklib/vesklib
$vesklib --version
scripts/make-sample.sh --out out/sample
mkdir -p out/auto_encode
# The planner sizes the training batch for a GPU; on a CPU the cap keeps it small.
export VESKLIB_NATIVE_BATCH_CAP="${VESKLIB_NATIVE_BATCH_CAP:-4096}"
start=$(date +%s.%N)
$vesklib auto_encode out/sample out/auto_encode/sample.vesk
end=$(date +%s.%N)
$vesklib validate out/auto_encode/sample.vesk
build/examples/encode_read/encode_read --data out/sample --read-back out/auto_encode/sample.vesk \
  --encode-seconds "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')"

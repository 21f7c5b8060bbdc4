#!/usr/bin/env bash
# Main job on a fresh machine: install, build, write the synthetic sample (36
# dated 6-band GeoTIFFs in out/sample), encode it through the command line
# (vesklib auto_encode: probe, plan, train, write), check the container, then
# read it back and print the summary (examples/encode_read --read-back).
# The planner sizes the batch for a GPU; the batch cap keeps the CPU training
# to about a minute on two cores.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh
vesklib=build/apps/vesklib/vesklib
$vesklib --version
scripts/make-sample.sh --out out/sample
mkdir -p out/auto_encode
export VESKLIB_NATIVE_BATCH_CAP="${VESKLIB_NATIVE_BATCH_CAP:-4096}"
start=$(date +%s.%N)
$vesklib auto_encode out/sample out/auto_encode/sample.vesk
end=$(date +%s.%N)
$vesklib validate out/auto_encode/sample.vesk
build/examples/encode_read/encode_read --data out/sample --read-back out/auto_encode/sample.vesk \
  --encode-seconds "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')"

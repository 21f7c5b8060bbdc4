#!/usr/bin/env bash
# Main job on a fresh machine: install, build, write the synthetic sample (36
# dated 6-band GeoTIFFs in out/sample), then encode it into one .vesk container
# with its residual track, read it back and print the summary
# (examples/encode_read). Training is kept short: about a minute on two cores.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh
build/apps/vesklib/vesklib --version
scripts/make-sample.sh --out out/sample
build/examples/encode_read/encode_read --data out/sample --out out/encode_read

#!/usr/bin/env bash
# Install, build and run every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh --with-torch --with-viewer
scripts/build.sh
cd build && ctest --output-on-failure -j "$(nproc)"

#!/usr/bin/env bash
# Main job on a fresh machine: install, build, then run the library on a built-in sample.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh
build/apps/vesklib/vesklib --version
build/apps/vesklib/vesklib info

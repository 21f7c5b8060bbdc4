#!/usr/bin/env bash
# Install, build everything (tests, benchmarks, the LibTorch pieces, the viewer), run every
# test, check that every source a clang build compiles compiles with clang (syntax only), then
# build and run a small program against the installed package.
#   ./test.sh [--jobs N]    (or CMAKE_BUILD_PARALLEL_LEVEL=N ./test.sh; default: every core)
set -euo pipefail
cd "$(dirname "$0")"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs|-j) jobs="${2:?--jobs needs a number}"; shift 2 ;;
    --jobs=*) jobs="${1#--jobs=}"; shift ;;
    -h|--help) sed -n '2,5p' "$0"; exit 0 ;;
    *) echo "test.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
jobs="${jobs:-$(nproc)}"
scripts/install-deps.sh --with-torch --with-viewer --with-clang
scripts/build.sh --jobs "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")
scripts/check-clang.sh --jobs "$jobs"
scripts/check-install.sh

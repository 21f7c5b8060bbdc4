#!/usr/bin/env bash
# Configure (once) and build into ./build with Ninja.
#   scripts/build.sh [--jobs N] [--target NAME]... [-- CMAKE_CONFIGURE_OPTIONS...]
# Parallel jobs: --jobs N, else CMAKE_BUILD_PARALLEL_LEVEL, else every core.
# Without --target everything is built (library, programs, tests, benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-}"
targets=()
configure=()
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs|-j) jobs="${2:?--jobs needs a number}"; shift 2 ;;
    --jobs=*) jobs="${1#--jobs=}"; shift ;;
    --target) targets+=(--target "${2:?--target needs a name}"); shift 2 ;;
    --) shift; configure=("$@"); break ;;
    -h|--help) sed -n '2,5p' "$0"; exit 0 ;;
    *) echo "build.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
if [ -z "$jobs" ]; then jobs="$(nproc)"; fi
case "$jobs" in
  ''|*[!0-9]*|0) echo "build.sh: the job count must be a positive number, got '$jobs'" >&2; exit 2 ;;
esac
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${configure[@]}"
fi
cmake --build build -j "$jobs" "${targets[@]}"

#!/usr/bin/env bash
# The one install step for a fresh Debian 12 machine (users, developers and CI).
# Idempotent: packages already present are skipped by apt itself.
#   scripts/install-deps.sh [--with-torch] [--with-viewer] [--with-bench] [--with-clang] [--all]
set -euo pipefail

core=(cmake ninja-build g++ pkg-config ccache mold
      libgdal-dev gdal-bin
      libzip-dev zipcmp zipmerge ziptool
      libzstd-dev zstd liblzma-dev xz-utils
      nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libcli11-dev libeigen3-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      libjemalloc2)
torch=(libtorch-dev)
viewer=(tcl-dev tk-dev libfontconfig-dev xvfb xauth x11-apps imagemagick libmagick++-dev fonts-liberation fonts-dejavu-core)
bench=(libzfp-dev zfp)
# clang with its OpenMP and libFuzzer/sanitizer runtimes (fuzz builds, scripts/check-clang.sh, which
# reads compile_commands.json with jq).
clang=(clang libomp-dev libclang-rt-dev jq)

want=("${core[@]}")
for arg in "$@"; do
  case "$arg" in
    --with-torch) want+=("${torch[@]}") ;;
    --with-viewer) want+=("${viewer[@]}") ;;
    --with-bench) want+=("${bench[@]}") ;;
    --with-clang) want+=("${clang[@]}") ;;
    --all) want+=("${torch[@]}" "${viewer[@]}" "${bench[@]}" "${clang[@]}") ;;
    -h|--help) sed -n '2,4p' "$0"; exit 0 ;;
    *) echo "install-deps.sh: unknown option '$arg'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#want[@]} packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

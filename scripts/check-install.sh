#!/usr/bin/env bash
# Installs the library of ./build into a scratch prefix and builds a small
# program against it twice, as a user would: with find_package(Vesk) and with
# pkg-config. Both programs are run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="$root/build/install-check"
work="$root/build/consumer-check"
rm -rf "$prefix" "$work"
cmake --install "$root/build" --prefix "$prefix" > /dev/null
cmake -S "$root/cmake/consumer" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$work"
"$work/vesk_consumer"
pcdir="$(dirname "$(find "$prefix" -name vesk.pc -print -quit)")"
# shellcheck disable=SC2046
c++ -std=c++20 -O1 "$root/cmake/consumer/main.cpp" -o "$work/vesk_consumer_pkgconfig" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --static --cflags --libs vesk)
"$work/vesk_consumer_pkgconfig"

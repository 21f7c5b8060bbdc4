#!/usr/bin/env bash
# Installs the library of ./build into a scratch prefix outside the build tree
# and uses it as a user would: the installed programs run, every public header compiles on its own, and the
# consumer programs of cmake/consumer are built with find_package(Vesk) and
# with pkg-config, then run (each encodes a small folder and reads it back).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vesk-install-check.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
work="$scratch/consumer"
cmake --install "$root/build" --prefix "$prefix" > /dev/null
pcdir="$(dirname "$(find "$prefix" -name vesk.pc -print -quit)")"
export PKG_CONFIG_PATH="$pcdir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
have_torch=0; [ -f "$pcdir/vesk-torch.pc" ] && have_torch=1
have_viewer=0; [ -f "$pcdir/vesk-viewer.pc" ] && have_viewer=1

# The programs a user of the prefix runs.
"$prefix/bin/vesklib" --version > /dev/null
if [ "$have_viewer" = 1 ]; then "$prefix/bin/vesk-viewer" --help > /dev/null; fi
echo "check-install: the installed programs run"

# Each public header alone.
headers="$(find "$prefix" -name public-headers.txt -print -quit)"
cflags="$(pkg-config --cflags vesk)"
export scratch cflags
# shellcheck disable=SC2016
grep . "$headers" | nl -ba | xargs -P "$(nproc)" -L 1 sh -c '
  printf "#include \"%s\"\n" "$1" > "$scratch/one-$0.cpp"
  c++ -std=c++20 -fsyntax-only "$scratch/one-$0.cpp" $cflags \
    || { echo "check-install: $1 does not compile on its own" >&2; exit 255; }'
echo "check-install: $(grep -c . "$headers") public headers compile on their own"

# find_package(Vesk)
cmake -S "$root/cmake/consumer" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$work"
"$work/vesk_consumer"
if [ "$have_torch" = 1 ]; then "$work/vesk_consumer_torch"; fi
if [ "$have_viewer" = 1 ]; then "$work/vesk_consumer_viewer"; fi

# pkg-config
# shellcheck disable=SC2046
c++ -std=c++20 -O1 "$root/cmake/consumer/main.cpp" -o "$work/vesk_consumer_pkgconfig" \
  $(pkg-config --static --cflags --libs vesk gdal)
"$work/vesk_consumer_pkgconfig"
if [ "$have_torch" = 1 ]; then
  # shellcheck disable=SC2046
  c++ -std=c++20 -O1 -DVESK_CONSUMER_TORCH=1 "$root/cmake/consumer/main.cpp" -o "$work/vesk_consumer_torch_pkgconfig" \
    $(pkg-config --static --cflags --libs vesk-torch gdal)
  "$work/vesk_consumer_torch_pkgconfig"
fi
if [ "$have_viewer" = 1 ]; then
  # shellcheck disable=SC2046
  c++ -std=c++20 -O1 "$root/cmake/consumer/viewer.cpp" -o "$work/vesk_consumer_viewer_pkgconfig" \
    $(pkg-config --static --cflags --libs vesk-viewer)
  "$work/vesk_consumer_viewer_pkgconfig"
fi

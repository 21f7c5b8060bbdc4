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

# A build that made some targets only (./run.sh builds vesklib and its two
# sample programs; the LibTorch network and the viewer may be configured all
# the same) installs what it made, and its package offers nothing else. A
# second build tree of these sources, configured alike, first holds nothing:
# its install stops before it copies anything. Then it holds the library and
# vesklib of ./build (copied, not built again): its install has them, the
# headers, the CMake package and vesk.pc, and none of the optional parts;
# find_package(Vesk) and pkg-config find it without them; and its vesklib
# says it holds no LibTorch network.
partial="$scratch/partial-build"
pprefix="$scratch/partial-prefix"
cmake -S "$root" -B "$partial" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=OFF > /dev/null
if cmake --install "$partial" --prefix "$pprefix" > "$scratch/partial.log" 2>&1 || [ -e "$pprefix" ] \
  || ! grep -q "libvesk.a is not built in $partial" "$scratch/partial.log"; then
  cat "$scratch/partial.log" >&2
  echo "check-install: an install of a build without the library did not stop before copying anything" >&2
  exit 1
fi
cp "$root/build/libvesk.a" "$partial/libvesk.a"
cp "$root/build/apps/vesklib/vesklib" "$partial/apps/vesklib/vesklib"
cmake --install "$partial" --prefix "$pprefix" > "$scratch/partial.log" \
  || { echo "check-install: the install of a build of the library and vesklib only failed" >&2; exit 1; }
ppcdir="$(dirname "$(find "$pprefix" -name vesk.pc -print -quit)")"
for want in libvesk.a VeskConfig.cmake public-headers.txt; do
  [ -n "$(find "$pprefix" -name "$want" -print -quit)" ] \
    || { echo "check-install: the install of a partial build lacks $want" >&2; exit 1; }
done
unbuilt="$(find "$pprefix" \( -name 'libvesk_torch.a' -o -name 'libvesk_viewer.a' -o -name 'vesk-torch.pc' \
  -o -name 'vesk-viewer.pc' -o -name 'VeskTorchTargets*' -o -name 'VeskViewerTargets*' -o -name 'vesk-viewer' \
  -o -name 'network_torch.hpp' -o -name 'interactive.hpp' \) -print)"
if [ -n "$unbuilt" ] || grep -qE 'network_torch|interactive' "$(find "$pprefix" -name public-headers.txt)"; then
  echo "check-install: the install of a partial build has parts the build did not make: $unbuilt" >&2
  exit 1
fi
"$pprefix/bin/vesklib" info | grep -q '^LibTorch network: not in this program' \
  || { echo "check-install: vesklib info claims a LibTorch network the program does not link" >&2; exit 1; }
mkdir -p "$scratch/find"
cat > "$scratch/find/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(vesk_find LANGUAGES CXX)
find_package(Vesk 0.1 CONFIG REQUIRED OPTIONAL_COMPONENTS Torch Viewer)
if(NOT TARGET Vesk::vesk OR Vesk_Torch_FOUND OR Vesk_Viewer_FOUND OR TARGET Vesk::vesk_torch
   OR TARGET Vesk::vesk_viewer)
  message(FATAL_ERROR "the package offers what was not installed")
endif()
CMAKE
cmake -S "$scratch/find" -B "$scratch/find/build" -G Ninja -DCMAKE_PREFIX_PATH="$pprefix" > /dev/null \
  || { echo "check-install: find_package(Vesk) of a partial install failed" >&2; exit 1; }
# Asked for the components it lacks, the package names them.
mkdir -p "$scratch/lacking"
cat > "$scratch/lacking/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(vesk_lacking LANGUAGES CXX)
find_package(Vesk 0.1 CONFIG COMPONENTS Torch Viewer)
if(Vesk_FOUND)
  message(FATAL_ERROR "the package offers what was not installed")
endif()
message(STATUS "not found: ${Vesk_NOT_FOUND_MESSAGE}")
CMAKE
cmake -S "$scratch/lacking" -B "$scratch/lacking/build" -G Ninja -DCMAKE_PREFIX_PATH="$pprefix" \
  > "$scratch/lacking.log" 2>&1 || { cat "$scratch/lacking.log" >&2; exit 1; }
# The partial build had the options on: the message says which builds make them.
if ! grep -q "not found: this install of Vesk lacks the component(s) Torch, Viewer;" "$scratch/lacking.log" \
  || ! grep -qF "./test.sh, or scripts/build.sh without --target, builds them; ./run.sh builds only the programs it runs" \
    "$scratch/lacking.log"; then
  cat "$scratch/lacking.log" >&2
  echo "check-install: find_package(Vesk COMPONENTS Torch Viewer) of a partial install does not name what it lacks" >&2
  exit 1
fi
if ! PKG_CONFIG_PATH="$ppcdir" pkg-config --exists vesk || PKG_CONFIG_PATH="$ppcdir" pkg-config --exists vesk-torch; then
  echo "check-install: pkg-config of a partial install does not find what it holds" >&2
  exit 1
fi
echo "check-install: a build of the library and vesklib only installs them and nothing it did not make"

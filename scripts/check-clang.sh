#!/usr/bin/env bash
# Check that every source a clang build compiles (library, programs, tests, benchmarks, fuzz
# targets, viewer; LibTorch parts are left out of clang builds) compiles with this platform's clang.
# Configures a clang build dir with compile_commands.json and runs clang -fsyntax-only over every
# entry in parallel, each with its own flags. Fails naming every source that does not compile.
#   scripts/check-clang.sh [--jobs N] [--build-dir DIR] [-- CMAKE_CONFIGURE_OPTIONS...]
# (default DIR: build-clang-check; e.g. `-- -DVESK_FUZZ=ON` checks the fuzz build's flags)
# Needs clang, libomp-dev and jq: scripts/install-deps.sh --with-clang
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-}"
dir=build-clang-check
configure=()
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs|-j) jobs="${2:?--jobs needs a number}"; shift 2 ;;
    --jobs=*) jobs="${1#--jobs=}"; shift ;;
    --build-dir) dir="${2:?--build-dir needs a folder}"; shift 2 ;;
    --build-dir=*) dir="${1#--build-dir=}"; shift ;;
    --) shift; configure=("$@"); break ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "check-clang.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
if [ -z "$jobs" ]; then jobs="$(nproc)"; fi
case "$jobs" in
  ''|*[!0-9]*|0) echo "check-clang.sh: the job count must be a positive number, got '$jobs'" >&2; exit 2 ;;
esac
for tool in clang clang++ jq cmake; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "check-clang.sh: FAILED: '$tool' is not installed (scripts/install-deps.sh --with-clang)" >&2
    exit 1
  fi
done
cc="$(command -v clang)"
cxx="$(command -v clang++)"
version="$("$cxx" -dumpversion)"

# The plain clang build (no VESK_FUZZ) compiles every source the fuzz build does, and the replay
# drivers of the fuzz targets besides; the sanitizer flags change no syntax.
mkdir -p "$dir"
log="$dir/check-clang-configure.log"
if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
       -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVESK_FUZZ=OFF "${configure[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  echo "check-clang.sh: FAILED: cmake cannot configure a clang $version build in $dir" >&2
  exit 1
fi
db="$dir/compile_commands.json"
if [ ! -s "$db" ]; then
  echo "check-clang.sh: FAILED: no $db after configuring" >&2
  exit 1
fi

# One line per entry: the folder, a tab, the source, a tab, its compile command (CMake writes each
# command shell-quoted on one line). -fsyntax-only after the entry's own flags writes no object.
lines="$(jq -r '.[] | [.directory, .file, .command] | join("\t")' "$db")"
total="$(printf '%s\n' "$lines" | grep -c .)" || total=0
if [ "$total" -eq 0 ]; then
  echo "check-clang.sh: FAILED: $db lists no sources" >&2
  exit 1
fi
failed="$dir/check-clang-failed.txt"
: >"$failed"

check_one() {
  local directory file command out
  IFS=$'\t' read -r directory file command <<<"$1"
  if ! out="$(cd "$directory" && eval "$command -fsyntax-only" 2>&1)"; then
    # One write per failing source, so parallel reports do not interleave.
    printf '\n==== clang %s cannot compile %s ====\n%s\n' "$CHECK_CLANG_VERSION" "$file" "$out" >&2
    printf '%s\n' "$file" >>"$CHECK_CLANG_FAILED"
  fi
  return 0
}
export -f check_one
export CHECK_CLANG_VERSION="$version" CHECK_CLANG_FAILED="$failed"

echo "check-clang: clang $version, syntax only, $total sources, $jobs jobs"
if ! printf '%s\n' "$lines" | xargs -d '\n' -P "$jobs" -n 1 bash -c 'check_one "$1"' _; then
  echo "check-clang.sh: FAILED: the checks did not all run" >&2
  exit 1
fi

if [ -s "$failed" ]; then
  n="$(grep -c . "$failed")"
  {
    echo
    echo "check-clang.sh: FAILED: $n of $total sources do not compile with clang $version:"
    sort "$failed" | sed 's/^/  /'
  } >&2
  exit 1
fi
echo "check-clang: all $total sources compile with clang $version"

#!/usr/bin/env bash
# What vesklib says to a user who mistypes: each case is a command line, the
# exit status expected and a text its output must contain.
#   tests/vesklib_cli.sh PATH/TO/vesklib
set -uo pipefail
vesklib="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failed=0
check() {
  local want_rc="$1" want_text="$2"
  shift 2
  local out rc
  out="$("$vesklib" "$@" 2>&1)"
  rc=$?
  # A failure says so in exactly one line.
  local n_lines
  n_lines="$(printf '%s\n' "$out" | wc -l)"
  if [ "$rc" -ne "$want_rc" ] || [[ "$out" != *"$want_text"* ]] || { [ "$rc" -ne 0 ] && [ "$n_lines" -ne 1 ]; }; then
    echo "FAIL: vesklib $* -> exit $rc, output:"
    echo "$out"
    echo "  expected exit $want_rc and: $want_text"
    failed=1
  fi
}
check 2 "unknown command 'frobnicate'" frobnicate
# Usage errors end with status 2 and one line naming what to fix, before any
# input is looked at (the inputs below do not exist).
check 2 "vesklib: no command given (commands: auto_encode, compress, info, pack, validate" 
check 2 "vesklib: INPUT is required (see vesklib auto_encode --help)" auto_encode
check 2 "--config is required (see vesklib compress --help)" compress
check 2 "argument was not expected: --bogus" --bogus
check 2 "argument was not expected: extra (see vesklib info --help)" info extra
check 2 "--xy-tile-size: must be a whole number of pixels >= 0, got -5" auto_encode "$scratch/missing" --xy-tile-size -5
check 2 "--xy-tile-size: must be a whole number of pixels >= 0, got ten" auto_encode "$scratch/missing" --xy-tile-size ten
check 2 "--t-tile-size: must be a whole number of frames >= 0, got -1" auto_encode "$scratch/missing" --t-tile-size -1
check 2 "--t-tile-size: must be a whole number of frames >= 0, got 2.5" auto_encode "$scratch/missing" --t-tile-size 2.5
check 2 "--block-size: must be a whole number of pixels >= 1, got 0" auto_encode "$scratch/missing" --block-size 0
check 2 "--block-size: must be a whole number of pixels >= 1, got -2" auto_encode "$scratch/missing" --block-size 2,-2
check 2 "--gpu-mem-gb: must be a number of GB of at most 10000, got 1e308" auto_encode "$scratch/missing" --gpu-mem-gb 1e308
# Neither bound tells an infinity or NaN apart from the budgets allowed.
check 2 "--gpu-mem-gb: must be a finite number of GB of at most 10000, got -inf" auto_encode "$scratch/missing" --gpu-mem-gb -inf
check 2 "--gpu-mem-gb: must be a finite number of GB of at most 10000, got nan" auto_encode "$scratch/missing" --gpu-mem-gb nan
# No GPU memory, or less, is a budget the planner takes (it plans for 1 GB):
# the input is looked at.
check 1 "vesklib auto_encode: error: $scratch/missing not found" auto_encode "$scratch/missing" --gpu-mem-gb 0
check 1 "vesklib auto_encode: error: $scratch/missing not found" auto_encode "$scratch/missing" --gpu-mem-gb -2.5
check 2 "pack --help" pack "$scratch"
check 0 "Usage:" --help
# The first line says what the commands do: encode, validate, pack (reading
# back is the library's).
check 0 "vesklib: compress geospatial raster time series into .vesk containers, validate containers and pack folders into them" --help
check 0 "vesklib " --version
# --version answers alone, like every other command line.
check 2 "vesklib: --version takes no other arguments, got: extra (see vesklib --help)" --version extra
check 2 "argument was not expected: --version (see vesklib info --help)" info --version
# Each command names itself in its errors.
check 1 "vesklib pack: error: folder not found: $scratch/missing" pack "$scratch/missing" "$scratch/out.vesk"
touch "$scratch/file"
check 1 "vesklib pack: error: not a folder: $scratch/file" pack "$scratch/file" "$scratch/out.vesk"
# The program links no LibTorch network, whatever the build made.
# An input that names no file is told so in one line naming it, before it is
# opened (an open of a FIFO would wait for a writer).
mkfifo "$scratch/fifo"
ln -s "$scratch/loop_b" "$scratch/loop_a"
ln -s "$scratch/loop_a" "$scratch/loop_b"
check 1 "vesklib auto_encode: error: $scratch/fifo: not a regular file or a folder (a FIFO)" \
  auto_encode "$scratch/fifo" "$scratch/o.vesk"
check 1 "vesklib auto_encode: error: the input path is empty (\"\")" auto_encode "" "$scratch/o.vesk"
check 1 "vesklib auto_encode: error: $scratch/loop_a: its symbolic links loop" auto_encode "$scratch/loop_a"
check 1 "$scratch/fifo: invalid: not a regular file (a FIFO)" validate "$scratch/fifo"
check 1 "$scratch/loop_a: invalid: its symbolic links loop" validate "$scratch/loop_a"
check 1 '"": invalid: the file name is empty' validate ""
check 0 "LibTorch network: not in this program" info
# Its help says what it prints.
check 0 "Show the library and GDAL versions, the processors and CPU features, whether this program holds the LibTorch network, and the runtime devices" info --help
# A path that is not there is named as given; a remote store's name is not
# read as a local path (which would lose a slash) and is told so.
check 1 "vesklib auto_encode: error: missing/cube not found" auto_encode missing/cube
remote="not found: inputs are read from local paths only; remote stores (URLs, object storage) are not read"
check 1 "vesklib auto_encode: error: https://example.org/store.zarr $remote" auto_encode https://example.org/store.zarr
check 1 "vesklib auto_encode: error: s3://bucket/cube.zarr $remote" auto_encode s3://bucket/cube.zarr "$scratch/o.vesk"
# Where training runs in this build, and what bounds a step.
check 0 "training runs on the CPU" --help
check 0 "VESKLIB_NATIVE_BATCH_CAP bounds it" auto_encode --help
check 0 "VESKLIB_NATIVE_BATCH_CAP bounds it" compress --help
# What --save-config replaces.
check 0 "replaces only an empty file or a configuration written by --save-config" auto_encode --help
# A folder whose meta.json lacks its format is told which entry is missing.
mkdir -p "$scratch/unformatted"
echo '{"version": "0.9", "shape": [1, 2, 2, 1], "axes": ["time", "y", "x", "band"], "dtype": "float32"}' \
  >"$scratch/unformatted/meta.json"
echo '{}' >"$scratch/unformatted/manifest.json"
check 1 "meta.json: no \"format\" entry; the meta.json of a container holds \"format\": \"vesk\"" \
  pack "$scratch/unformatted" "$scratch/out.vesk"
exit "$failed"

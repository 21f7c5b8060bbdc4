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
  if [ "$rc" -ne "$want_rc" ] || [[ "$out" != *"$want_text"* ]]; then
    echo "FAIL: vesklib $* -> exit $rc, output:"
    echo "$out"
    echo "  expected exit $want_rc and: $want_text"
    failed=1
  fi
}
check 2 "unknown command 'frobnicate'" frobnicate
check 1 "folder not found: $scratch/missing" pack "$scratch/missing" "$scratch/out.vesk"
touch "$scratch/file"
check 1 "not a folder: $scratch/file" pack "$scratch/file" "$scratch/out.vesk"
check 0 "LibTorch network: " info
exit "$failed"

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 (AddressSanitizer + UndefinedBehaviorSanitizer,
# coverage on the libraries under test) and runs each for FUZZ_SECONDS (default 30).
# A crash, sanitizer report or leak fails the script; the input is kept as
# <build dir>/fuzz/artifacts/<target>-crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}

CC=clang-19 CXX=clang++-19 bash scripts/configure.sh "$BUILD_DIR" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAUNCHER_FUZZ=ON -DLAUNCHER_ONLY_PURE=ON \
  -DLAUNCHER_SANITIZE=ON -DLAUNCHER_BENCH=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
ninja -C "$BUILD_DIR" fuzz_targets

mkdir -p "$BUILD_DIR/fuzz/artifacts"
found=0
for target in "$BUILD_DIR"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  corpus="$BUILD_DIR/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name (${FUZZ_SECONDS}s)"
  "$target" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$BUILD_DIR/fuzz/artifacts/$name-" -print_final_stats=1 "$corpus" \
    2>"$BUILD_DIR/fuzz/$name.log" || {
      tail -n 60 "$BUILD_DIR/fuzz/$name.log" >&2
      echo "fuzz target $name failed" >&2
      exit 1
    }
  grep -E '^(stat::number_of_executed_units|Done)' "$BUILD_DIR/fuzz/$name.log" || true
done
if [ "$found" -eq 0 ]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi

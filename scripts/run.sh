#!/usr/bin/env bash
# Installs the dependencies, builds launcher and starts it on the bundled examples.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD_DIR"
if [ -x "$BUILD_DIR/src/launcher/launcher" ]; then
  exec "$BUILD_DIR/src/launcher/launcher" --help
fi
echo "launcher is not built yet; the libraries and tests are in $BUILD_DIR" >&2

#!/usr/bin/env bash
# Configures a build directory for the scripts: scripts/configure.sh <dir> [cmake options...]
# (run from the repository root). A fresh directory gets the unity build (LAUNCHER_UNITY, see
# docs/development.md), which is what a clean build wants; an existing directory keeps its
# own setting, so a developer's incremental build stays as it was. LAUNCHER_UNITY=ON or OFF
# in the environment decides either way.
set -euo pipefail
dir=$1
shift
unity=${LAUNCHER_UNITY:-}
if [ -z "$unity" ] && [ ! -f "$dir/CMakeCache.txt" ]; then
  unity=ON
fi
cmake -S . -B "$dir" -G Ninja ${unity:+-DLAUNCHER_UNITY=$unity} "$@" >/dev/null

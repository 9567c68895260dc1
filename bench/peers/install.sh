#!/usr/bin/env bash
# Installs third-party npm peers, one package per directory of the given folder (default: the
# benchmarks' peers here, e.g. matrix-bot-sdk-echo), from their lock files. Idempotent: a peer whose node_modules is
# newer than its lock file is left alone. Needs node and npm (Debian: nodejs, npm).
set -euo pipefail

here="$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")}" && pwd)"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# Keep npm's cache inside the build tree rather than in the home directory.
export npm_config_cache="${npm_config_cache:-$repo/build/.npm-cache}"

if ! command -v npm >/dev/null 2>&1; then
  echo "install.sh: npm not found (Debian: apt-get install nodejs npm)" >&2
  exit 1
fi

for dir in "$here"/*/; do
  dir="${dir%/}"
  [ -f "$dir/package.json" ] || continue
  name="$(basename "$dir")"
  marker="$dir/node_modules/.package-lock.json"
  if [ -f "$dir/package-lock.json" ] && [ -f "$marker" ] && [ "$marker" -nt "$dir/package-lock.json" ]; then
    echo "$name: up to date"
    continue
  fi
  echo "$name: installing"
  if [ -f "$dir/package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  else
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
  fi
done

#!/usr/bin/env bash
# Installs the npm peers the tests talk to: one package per directory here, the same way as
# the benchmarks' peers.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec bash "$here/../../bench/peers/install.sh" "$here"

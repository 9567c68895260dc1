#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config clang libclang-rt-14-dev
  # build speed: a compiler cache and a fast linker, both picked up by CMake when present
  ccache mold
  # fuzz targets: clang-14 cannot compile libstdc++'s <expected>
  clang-19 libclang-rt-19-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcpp-httplib-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libre2-dev
  libssh-dev libolm-dev libssl-dev zlib1g-dev libhowardhinnant-date-dev
  libcli11-dev libfmt-dev tzdata media-types ca-certificates
  # the agent bus across launchers: the NATS C client, and the broker the tests start
  libnats-dev nats-server
  # real peers the tests start on loopback: sshd, headless Chromium, Node.js for npm peers
  openssh-server openssh-client chromium chromium-driver
)

# Node.js with npm for the npm peers: the machine's own when it has one (a nodejs package that
# bundles npm conflicts with Debian's separate npm package), else Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

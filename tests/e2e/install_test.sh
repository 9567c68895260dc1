#!/usr/bin/env bash
# Runs the install steps of docs/install.md into a scratch root: every line of its first
# block except those that need root, systemd or a fresh build (they are listed below), with
# /usr/local, /srv/launcher and /etc/launcher moved under the scratch directory. Then checks
# the installed layout, the unit, and the installed launcher's check of the installed examples.
# Usage: install_test.sh <build dir> <source dir>
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
T=$(mktemp -d "${TMPDIR:-/tmp}/launcher-install-XXXXXX")
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

steps=$(awk '/<!-- install steps -->/ {on=1; next} on && /^```sh/ {inblock=1; next}
             inblock && /^```/ {exit} inblock {print}' "$SRC/docs/install.md")
[ -n "$steps" ] || fail "no install steps in docs/install.md"
script=$(printf '%s\n' "$steps" |
  grep -Ev '^(bash scripts/install-deps\.sh|cmake -S|ninja |useradd |chown |systemctl |journalctl )' |
  sed -e "s#cmake --install build#cmake --install '$BUILD'#" \
      -e "s#/usr/local#$T/usr/local#g" -e "s#/srv/launcher#$T/srv/launcher#g" \
      -e "s#/etc/launcher#$T/etc/launcher#g")
(cd "$SRC" && bash -euo pipefail -c "$script") >"$T/steps.log" 2>&1 || { cat "$T/steps.log"; fail "install steps"; }

BIN="$T/usr/local/bin/launcher"
[ -x "$BIN" ] || fail "no $BIN"
[ -x "$T/usr/local/bin/verify" ] || fail "no verify"
"$BIN" --version | grep -q '^launcher [0-9]' || fail "--version"
UNIT="$T/usr/local/lib/systemd/system/launcher.service"
[ -f "$UNIT" ] || fail "no unit"
grep -qx "ExecStart=$BIN --api-port 8090" "$UNIT" || fail "ExecStart does not name the installed launcher: $(grep ExecStart "$UNIT")"
[ -f "$T/srv/launcher/agents/test-bot/config.yaml" ] || fail "examples not copied"
[ -f "$T/srv/launcher/.env.example" ] || fail ".env.example not installed"
[ ! -e "$T/srv/launcher/launcher.service" ] || fail "the unit is not part of the working directory"
ENVF="$T/etc/launcher/launcher.env"
[ "$(stat -c %a "$ENVF")" = 600 ] || fail "launcher.env is not 0600"
grep -q '^AGENTS_API_KEY=[0-9a-f]\{48\}$' "$ENVF" || fail "no API key"
grep -q '^TEST_BOT_MATRIX_TOKEN=$' "$ENVF" || fail "the token variables are not listed"

# The check of the docs' next block: it names the empty token, and passes once it is set.
cd "$T/srv/launcher"
if (set -a; . "$ENVF"; set +a; "$BIN" check) >"$T/check.log" 2>&1; then
  cat "$T/check.log"; fail "check passed without the robot's token"
fi
grep -q 'env var TEST_BOT_MATRIX_TOKEN is not set' "$T/check.log" || { cat "$T/check.log"; fail "check output"; }
sed -i 's/^TEST_BOT_MATRIX_TOKEN=$/TEST_BOT_MATRIX_TOKEN=t/' "$ENVF"
(set -a; . "$ENVF"; set +a; "$BIN" check) >"$T/check.log" 2>&1 || { cat "$T/check.log"; fail "check of the installed examples"; }

if command -v systemd-analyze >/dev/null 2>&1; then
  # Only the unit's own faults count; the user and directories exist on a real machine only.
  out=$(systemd-analyze verify "$UNIT" 2>&1 || true)
  if printf '%s\n' "$out" | grep -Ei 'unknown (key|section)|invalid|failed to parse|bad ' ; then
    fail "systemd-analyze verify: $out"
  fi
else
  echo "systemd-analyze not available: unit syntax not verified"
fi
echo "install steps ok"

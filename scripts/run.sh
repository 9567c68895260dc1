#!/usr/bin/env bash
# Local sandbox: installs the dependencies, builds, starts the in-memory test homeserver with
# users and a room for the example agents, runs the launcher on a scratch copy of examples/
# and opens a terminal chat in that room (type !help, !ping, !echo hola; Ctrl-D or Ctrl-C ends).
#
# Settings (environment): BUILD_DIR (default build), DEMO_PORT (default 8008, the port the
# example configurations point at), DEMO_USER (default alice).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
DEMO_PORT=${DEMO_PORT:-8008}
DEMO_USER=${DEMO_USER:-alice}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD_DIR" launcher test-homeserver demo-chat

LAUNCHER="$ROOT/$BUILD_DIR/src/launcher/launcher"
HOMESERVER="$ROOT/$BUILD_DIR/tests/support/test-homeserver"
CHAT="$ROOT/$BUILD_DIR/tests/e2e/demo-chat"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/launcher-demo-XXXXXX")
cp -r examples/. "$WORK/"
HS_PID=""
LAUNCHER_PID=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$LAUNCHER_PID" ]; then kill -TERM "$LAUNCHER_PID" 2>/dev/null || true; wait "$LAUNCHER_PID" 2>/dev/null || true; fi
  if [ -n "$HS_PID" ]; then kill -TERM "$HS_PID" 2>/dev/null || true; wait "$HS_PID" 2>/dev/null || true; fi
  echo "demo stopped; logs are in $WORK/logs" >&2
}
trap cleanup EXIT
trap 'exit 130' INT TERM

random_token() { head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# One Matrix user per example agent (token in <ID>_MATRIX_TOKEN, the variable the example
# configurations name), the human user, and a room where everybody is joined.
export MATRIX_SERVER_NAME=localhost
export MATRIX_HOMESERVER="http://127.0.0.1:$DEMO_PORT"
export TEST_HOMESERVER_CONTROL_TOKEN
TEST_HOMESERVER_CONTROL_TOKEN=$(random_token)
SEED="$WORK/run/demo-seed.yaml"
mkdir -p "$WORK/run"
{
  echo "users:"
  echo "  - {localpart: $DEMO_USER, displayname: $DEMO_USER}"
  members=()
  for cfg in "$WORK"/agents/*/config.yaml; do
    id=$(basename "$(dirname "$cfg")")
    var="$(echo "$id" | tr 'a-z-' 'A-Z_')_MATRIX_TOKEN"
    export "$var=$(random_token)"
    echo "  - {localpart: $id, access_token_env: $var}"
    members+=("$id")
  done
  echo "rooms:"
  echo "  - creator: $DEMO_USER"
  echo "    name: Lobby"
  echo "    alias: lobby"
  echo "    members: [$(IFS=,; echo "${members[*]}")]"
} > "$SEED"

"$HOMESERVER" --port "$DEMO_PORT" --seed "$SEED" > "$WORK/run/homeserver.out" 2> "$WORK/run/homeserver.err" &
HS_PID=$!
for _ in $(seq 100); do
  [ -s "$WORK/run/homeserver.out" ] && break
  if ! kill -0 "$HS_PID" 2>/dev/null; then
    cat "$WORK/run/homeserver.err" >&2
    echo "the test homeserver did not start (is port $DEMO_PORT taken? set DEMO_PORT)" >&2
    exit 1
  fi
  sleep 0.1
done

(cd "$WORK" && exec "$LAUNCHER" > "$WORK/run/launcher.out" 2> "$WORK/run/launcher.err") &
LAUNCHER_PID=$!
# The robot is ready once it has logged its start; the chat only sees later answers anyway.
for _ in $(seq 100); do
  grep -qs '"robot starting"' "$WORK"/logs/test-bot/*.jsonl && break
  sleep 0.1
done

echo "working directory: $WORK (agents' logs in logs/, launcher output in run/)"
"$CHAT" --url "http://127.0.0.1:$DEMO_PORT" --room "#lobby:localhost" --user "$DEMO_USER"

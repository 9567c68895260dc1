#!/usr/bin/env bash
# Local sandbox: installs the dependencies, builds, starts the in-memory test homeserver with
# users and a room for the example agents, a model for the full agents (the local fake model
# server unless LAUNCHER_DEMO_MODEL_URL names another OpenAI-compatible endpoint), runs the
# launcher on a scratch copy of examples/ running test-bot and assistant-bot, and opens a chat
# in that room (type !help, !ping, @assistant-bot hola; Ctrl-D or Ctrl-C ends). Lines can also
# be piped in: printf '!ping\n@assistant-bot hola\n' | bash scripts/run.sh
#
# Settings (environment):
#   BUILD_DIR (default build), DEMO_PORT (default 8008, the port the example configurations
#   point at), DEMO_USER (default alice), DEMO_AGENTS (the example agents to run, default
#   "test-bot assistant-bot"; every other one is disabled in the scratch copy);
#   LAUNCHER_DEMO_MODEL_URL      base URL of an OpenAI-compatible API, ending in /v1
#                                (default: the local fake model server started here);
#   LAUNCHER_DEMO_MODEL          model name sent with every request (default gpt-4o-mini);
#   LAUNCHER_DEMO_API_KEY_ENV    name of the variable that holds the API key (default
#                                OPENAI_API_KEY; unset or empty sends a placeholder key);
#   DEMO_ORCHESTRA=1             the orchestrated room instead: assistant-bot and asistente-2
#                                share the room and the orchestrator routes every message;
#                                with the local fake model (scripts/demo-orchestra.yaml)
#                                asistente-2 answers first, is judged weak, and assistant-bot
#                                refines the answer. The orchestrator's decisions are in
#                                logs/launcher/.
#   DEMO_SCHEDULE=1              assistant-bot also posts "⏰ tic tac" in the room every
#                                minute (its example schedule, off unless asked for).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
DEMO_PORT=${DEMO_PORT:-8008}
DEMO_USER=${DEMO_USER:-alice}
MODEL_URL=${LAUNCHER_DEMO_MODEL_URL:-}
MODEL=${LAUNCHER_DEMO_MODEL:-gpt-4o-mini}
KEY_ENV=${LAUNCHER_DEMO_API_KEY_ENV:-OPENAI_API_KEY}
ORCHESTRA=${DEMO_ORCHESTRA:-}
if [ -n "$ORCHESTRA" ]; then
  read -r -a DEMO_AGENTS <<< "${DEMO_AGENTS:-assistant-bot asistente-2}"
else
  read -r -a DEMO_AGENTS <<< "${DEMO_AGENTS:-test-bot assistant-bot}"
fi
for a in "${DEMO_AGENTS[@]}"; do
  if [ ! -f "examples/agents/$a/config.yaml" ]; then
    echo "DEMO_AGENTS: no example agent $a (see examples/agents/)" >&2
    exit 2
  fi
done

if [[ ! "$KEY_ENV" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
  echo "LAUNCHER_DEMO_API_KEY_ENV must be a variable name, not the key itself" >&2
  exit 2
fi
for v in "$MODEL_URL" "$MODEL"; do
  if [[ "$v" == *[\"\\\$]* ]]; then
    echo "LAUNCHER_DEMO_MODEL_URL and LAUNCHER_DEMO_MODEL may not contain \", \\ or \$" >&2
    exit 2
  fi
done

bash scripts/configure.sh "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$BUILD_DIR" launcher test-homeserver demo-chat fake-model-server >&2

LAUNCHER="$ROOT/$BUILD_DIR/src/launcher/launcher"
HOMESERVER="$ROOT/$BUILD_DIR/tests/support/test-homeserver"
MODEL_SERVER="$ROOT/$BUILD_DIR/tests/support/fake-model-server"
CHAT="$ROOT/$BUILD_DIR/tests/e2e/demo-chat"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/launcher-demo-XXXXXX")
cp -r examples/. "$WORK/"
mkdir -p "$WORK/run"
HS_PID=""
MODEL_PID=""
LAUNCHER_PID=""
stop() {  # stops one child started here and reaps it
  if [ -n "$1" ]; then kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
cleanup() {
  trap - EXIT INT TERM
  stop "$LAUNCHER_PID"
  stop "$MODEL_PID"
  stop "$HS_PID"
  echo "demo stopped; logs are in $WORK/logs" >&2
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until the server started as pid $1 has printed its address into run/$2.out; when it
# ends or stays silent for 10 s, shows its run/$2.err and the message $3 and gives up.
wait_started() {
  for _ in $(seq 100); do
    [ -s "$WORK/run/$2.out" ] && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  cat "$WORK/run/$2.err" >&2
  echo "$3" >&2
  exit 1
}

random_token() { head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# Rewrites a configuration in the scratch copy: agent.enabled set to $2 and, for a full agent
# the demo runs, the llm.primary section pointed at the demo's model; every other line stays.
demo_config() {
  awk -v enabled="$2" -v url="$MODEL_URL" -v model="$MODEL" -v keyenv="$KEY_ENV" '
    /^[^ #]/ { top = $1; inprimary = 0 }
    top == "agent:" && /^  enabled:/ { next }
    $0 ~ /^agent:[ ]*(#.*)?$/ { print; print "  enabled: " enabled; next }
    top == "llm:" && /^  [^ #]/ { inprimary = ($1 == "primary:") }
    top == "llm:" && inprimary && $1 == "primary:" && enabled == "true" {
      print
      print "    provider: openai"
      print "    model: \"" model "\""
      print "    base_url: \"" url "\""
      print "    api_key_env: " keyenv
      next
    }
    inprimary && enabled == "true" && /^    (provider|model|base_url|api_key_env):/ { next }
    { print }
  ' "$1" > "$1.demo" && mv "$1.demo" "$1"
}

# The model: the local fake unless another endpoint is named.
if [ -z "$MODEL_URL" ]; then
  MODEL_ARGS=()
  [ -n "$ORCHESTRA" ] && MODEL_ARGS=(--script "$ROOT/scripts/demo-orchestra.yaml")
  "$MODEL_SERVER" "${MODEL_ARGS[@]}" > "$WORK/run/model.out" 2> "$WORK/run/model.err" &
  MODEL_PID=$!
  wait_started "$MODEL_PID" model "the fake model server did not start"
  MODEL_URL=$(head -n 1 "$WORK/run/model.out")
fi

# One Matrix user per example agent (token in <ID>_MATRIX_TOKEN, the variable the example
# configurations name), the human user, and a room where everybody is joined. Only the agents
# in DEMO_AGENTS run; the full agents among them talk to the demo's model.
export MATRIX_SERVER_NAME=localhost
export MATRIX_HOMESERVER="http://127.0.0.1:$DEMO_PORT"
export TEST_HOMESERVER_CONTROL_TOKEN
TEST_HOMESERVER_CONTROL_TOKEN=$(random_token)
SEED="$WORK/run/demo-seed.yaml"
running=()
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
    enabled=false
    for a in "${DEMO_AGENTS[@]}"; do [ "$a" = "$id" ] && enabled=true; done
    [ "$enabled" = true ] && running+=("$id")
    demo_config "$cfg" "$enabled"
  done
  # The orchestrator has no Matrix account; it runs only in the orchestrated demo and then
  # asks the demo's model.
  orch="$WORK/agents/_specials/orchestrator/config.yaml"
  if [ -n "$ORCHESTRA" ]; then
    demo_config "$orch" true
    sed -i 's/^  enabled: .*/  enabled: true/' "$orch"
  else
    sed -i 's/^  enabled: .*/  enabled: false/' "$orch"
  fi
  echo "rooms:"
  echo "  - creator: $DEMO_USER"
  echo "    name: Lobby"
  echo "    alias: lobby"
  echo "    members: [$(IFS=,; echo "${members[*]}")]"
} > "$SEED"

"$HOMESERVER" --port "$DEMO_PORT" --seed "$SEED" > "$WORK/run/homeserver.out" 2> "$WORK/run/homeserver.err" &
HS_PID=$!
wait_started "$HS_PID" homeserver \
  "the test homeserver did not start (is port $DEMO_PORT taken? set DEMO_PORT)"

# The example schedule needs the room's id, which the homeserver chose: ask it, with bash's
# own /dev/tcp so no HTTP client is needed.
if [ -n "${DEMO_SCHEDULE:-}" ]; then
  exec 3<>"/dev/tcp/127.0.0.1/$DEMO_PORT"
  printf 'GET /_matrix/client/v3/directory/room/%%23lobby:localhost HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3
  LOBBY=$(cat <&3 | sed -n 's/.*"room_id" *: *"\([^"]*\)".*/\1/p')
  exec 3<&-
  if [ -z "$LOBBY" ]; then
    echo "DEMO_SCHEDULE: could not find the room's id" >&2
    exit 1
  fi
  cat >> "$WORK/agents/assistant-bot/config.yaml" <<YAML

schedules:
  - name: demo-tick
    cron: "* * * * *"
    output_room: "$LOBBY"
    action:
      kind: send_message
      message: "⏰ tic tac (an example schedule: agents/assistant-bot/config.yaml)"
YAML
fi

(cd "$WORK" && exec "$LAUNCHER" > "$WORK/run/launcher.out" 2> "$WORK/run/launcher.err") &
LAUNCHER_PID=$!

echo "working directory: $WORK (agents' logs in logs/, launcher output in run/)"
echo "model: $MODEL at $MODEL_URL (key from \$$KEY_ENV); agents: ${running[*]}"
# The chat waits for every running agent's first sync: earlier messages would reach them as
# history, which they ignore.
"$CHAT" --url "http://127.0.0.1:$DEMO_PORT" --room "#lobby:localhost" --user "$DEMO_USER" \
  --wait-for "$(IFS=,; echo "${running[*]}")"

#!/usr/bin/env bash
# The MCP Inspector's command-line mode against devicemesh-mcp over stdio: the tool list
# arrives, and a call of a tool the server does not offer is the JSON-RPC error -32602.
#   devicemesh_cli_check.sh <devicemesh-mcp>
# Exits 77 (skipped) when Node 22 or the Inspector is not installed (tests/peers/install.sh).
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
server="$(realpath "${1:?usage: devicemesh_cli_check.sh <devicemesh-mcp>}")"
node="$repo/tests/peers/node22/node_modules/.bin/node"
inspector="$repo/tests/peers/mcp-conformance/node_modules/@modelcontextprotocol/inspector/cli/build/cli.js"
if [ ! -x "$node" ] || [ ! -f "$inspector" ]; then
  echo "skipped: the MCP Inspector or Node 22 is not installed (run tests/peers/install.sh)"
  exit 77
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
# No device agent listens there: listing needs none, and an unknown tool never reaches one.
inspect() { timeout 60 "$node" "$inspector" --cli "$server" --device-agent http://127.0.0.1:9 "$@" 2>&1; }

fails=0
check() {  # check <name> <want: text the output must hold> <rc want: 0|nonzero> <args...>
  local name="$1" want="$2" rcwant="$3"
  shift 3
  local got rc
  got="$(inspect "$@")"
  rc=$?
  if ! grep -qF -- "$want" <<<"$got" || { [ "$rcwant" = 0 ] && [ $rc -ne 0 ]; } ||
     { [ "$rcwant" = nonzero ] && [ $rc -eq 0 ]; }; then
    echo "FAIL $name (exit $rc): want \"$want\", got:"
    echo "$got"
    fails=$((fails + 1))
  else
    echo "ok   $name"
  fi
}

check "tools/list" '"name": "fs.read"' 0 --method tools/list
check "unknown tool" "MCP error -32602: Unknown tool: no.such" nonzero --method tools/call --tool-name no.such
check "tool left out by --tools-allowed" "MCP error -32602: Unknown tool: exec" nonzero \
  --tools-allowed fs.read,fs.list --method tools/call --tool-name exec --tool-arg cwd=/
echo "$((3 - fails)) passed, $fails failed"
[ $fails -eq 0 ]

#!/usr/bin/env bash
# Runs every client scenario of the MCP conformance suite (`conformance list --client`) against
# the real launcher through the driver program, one scenario after the other, and checks each
# result against expected-failures.yml beside this script: a scenario listed there must fail,
# every other one must pass. A listed scenario that passes is reported as stale (update the
# list), and fails the run like an unexpected failure.
#   run.sh <driver> <results dir> [scenario...]
# Exits 77 (skipped) when Node 22 or the suite is not installed (tests/peers/install.sh).
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
driver="${1:?usage: run.sh <driver> <results dir> [scenario...]}"
out="${2:?usage: run.sh <driver> <results dir> [scenario...]}"
shift 2
expected="$here/expected-failures.yml"
node="$repo/tests/peers/node22/node_modules/.bin/node"
suite="$repo/tests/peers/mcp-conformance/node_modules/@modelcontextprotocol/conformance/dist/index.js"

if [ ! -x "$node" ] || [ ! -f "$suite" ]; then
  echo "skipped: the MCP conformance suite or Node 22 is not installed (run tests/peers/install.sh)"
  exit 77
fi
case "$driver" in
  *" "*) echo "run.sh: the suite splits its --command on blanks: $driver" >&2; exit 2 ;;
esac

if [ $# -gt 0 ]; then
  scenarios=("$@")
else
  mapfile -t scenarios < <("$node" "$suite" list --client 2>&1 | sed -n 's/^  - \([^ ]*\).*/\1/p')
fi
if [ ${#scenarios[@]} -eq 0 ]; then
  echo "run.sh: the suite listed no client scenario" >&2
  exit 1
fi

rm -rf "$out"
mkdir -p "$out"
listed() { grep -Eq "^[[:space:]]*-[[:space:]]*$1[[:space:]]*(#.*)?$" "$expected"; }

passed=0 failed=0 unexpected=0
report=()
for s in "${scenarios[@]}"; do
  log="$out/${s//\//_}.log"
  "$node" "$suite" client --command "$driver" --scenario "$s" --timeout 90000 \
    --expected-failures "$expected" -o "$out" >"$log" 2>&1
  rc=$?
  # The suite's own verdict on the checks, before the comparison with the list.
  if grep -q "Passed: \([0-9]*\)/\1, 0 failed, 0 warnings" "$log" && ! grep -q "CLIENT TIMED OUT\|CLIENT EXITED WITH ERROR" "$log"; then
    result=pass
    passed=$((passed + 1))
  else
    result=fail
    failed=$((failed + 1))
  fi
  if listed "$s"; then want=fail; else want=pass; fi
  note=""
  if [ "$result" != "$want" ] || [ $rc -ne 0 ]; then
    unexpected=$((unexpected + 1))
    if [ "$result" = pass ]; then
      note="UNEXPECTED PASS: remove it from expected-failures.yml"
    else
      note="UNEXPECTED FAILURE (see $log)"
    fi
  fi
  report+=("$(printf '%-45s %-5s %s' "$s" "$result" "$note")")
  printf '%-45s %-5s %s\n' "$s" "$result" "$note"
done

echo
echo "MCP conformance, client scenarios: ${#scenarios[@]} run, $passed pass, $failed fail, $unexpected not as expected"
echo "results: $out"
[ $unexpected -eq 0 ]

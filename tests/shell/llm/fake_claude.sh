#!/bin/sh
# Stands in for the claude program in the provider's failure tests; FAKE_CLAUDE_MODE says how.
# It records its arguments, working directory and environment beside FAKE_CLAUDE_RECORD.
if [ -n "$FAKE_CLAUDE_RECORD" ]; then
  for a in "$@"; do printf '%s\n' "$a"; done > "$FAKE_CLAUDE_RECORD.args"
  pwd > "$FAKE_CLAUDE_RECORD.cwd"
  stat -c %a . > "$FAKE_CLAUDE_RECORD.mode"
  env > "$FAKE_CLAUDE_RECORD.env"
  cat > "$FAKE_CLAUDE_RECORD.stdin"
fi
case "$FAKE_CLAUDE_MODE" in
  plain) echo "  just text, not JSON  " ;;
  is-error) echo '{"type":"result","subtype":"success","is_error":true,"result":"model refused"}'; exit 1 ;;
  fail-silent) echo "boom on stderr" >&2; exit 2 ;;
  fail-with-result) echo '{"type":"result","is_error":false,"result":"partial","usage":{"input_tokens":3,"output_tokens":4}}'; exit 1 ;;
  content-blocks) echo '{"type":"result","result":"","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}' ;;
  hang) sleep 300 & echo $! > "$FAKE_CLAUDE_RECORD.grandchild"; wait ;;
  huge) head -c 17000000 /dev/zero | tr '\0' x ;;
  stream-orphan)
    # Exits at once, leaving a grandchild outside its process group that holds the pipe.
    echo '{"type":"system","subtype":"init"}'
    setsid sleep 30 &
    echo $! > "$FAKE_CLAUDE_RECORD.grandchild"
    exit 0 ;;
  stream)
    echo '{"type":"system","subtype":"init"}'
    echo ''
    echo 'not json'
    echo '{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","id":"t1","input":{"command":"ls -la"}}]}}'
    echo '{"type":"user","message":{"content":[{"type":"tool_result"}]}}'
    echo '{"type":"assistant","message":{"content":[{"type":"text","text":"hecho"}]}}'
    echo '{"type":"result","subtype":"success","is_error":false,"result":"final","num_turns":2,"total_cost_usd":0.5,"usage":{"input_tokens":10,"output_tokens":5}}' ;;
  stream-no-result) echo '{"type":"system"}'; exit 0 ;;
  stream-fail) echo "stream broke" >&2; exit 1 ;;
  stream-die)
    echo '{"type":"system","subtype":"init"}'
    echo "dying" >&2
    kill -9 $$ ;;
  stream-long-line)
    echo '{"type":"system","subtype":"init"}'
    head -c 2097152 /dev/zero | tr '\0' x; echo
    echo '{"type":"result","result":"after the long line"}' ;;
  *) echo '{"type":"result","result":"ok"}' ;;
esac

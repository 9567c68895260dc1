#!/usr/bin/env bash
# Counts the words, lines and characters of the text given as the first argument; with "top"
# as the second argument also lists the five most frequent words.
set -euo pipefail

text="${1:-}"
if [[ -z "$text" ]]; then
  echo "usage: count.sh <text> [top]" >&2
  exit 2
fi

printf 'words: %s\n' "$(printf '%s' "$text" | wc -w | tr -d ' ')"
printf 'lines: %s\n' "$(printf '%s\n' "$text" | wc -l | tr -d ' ')"
printf 'characters: %s\n' "$(printf '%s' "$text" | wc -m | tr -d ' ')"

if [[ "${2:-}" == "top" ]]; then
  echo "top words:"
  printf '%s' "$text" | tr '[:upper:]' '[:lower:]' | tr -cs '[:alnum:]' '\n' | grep -v '^$' |
    sort | uniq -c | sort -k1,1nr -k2 | head -n 5 | awk '{ printf "  %s %s\n", $2, $1 }'
fi

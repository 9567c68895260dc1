#!/usr/bin/env bash
# scripts/check-test-suites.sh on small trees, one case per row, and on the repository itself.
# Usage: check_test_suites_test.sh <source dir>
set -uo pipefail
src=${1:?source dir}
check="$src/scripts/check-test-suites.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# tree <case dir> <file> <text> [<file> <text>]...: writes the files under tests/.
tree() {
  local dir=$1
  shift
  while [ $# -gt 0 ]; do
    mkdir -p "$dir/tests/$(dirname "$1")"
    printf '%b' "$2" > "$dir/tests/$1"
    shift 2
  done
}

# expect <name> <status> <text expected in the output, or ""> <file> <text>...
expect() {
  local name=$1 want=$2 said=$3
  shift 3
  local dir="$work/$name"
  mkdir -p "$dir"
  tree "$dir" "$@"
  local out status
  out=$(bash "$check" "$dir" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ]; then
    echo "FAIL $name: status $status, want $want: $out"
    failures=$((failures + 1))
  elif [ -n "$said" ] && [[ $out != *"$said"* ]]; then
    echo "FAIL $name: output lacks \"$said\": $out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

expect "one-suite-in-two-files-of-an-area" 1 \
  "test suite Store is used in two files of the test area shell: tests/shell/crypto/store_test.cpp and tests/shell/knowledge/store_test.cpp" \
  shell/crypto/store_test.cpp 'TEST(Store, Opens) {}\n' \
  shell/knowledge/store_test.cpp 'class Store : public ::testing::Test {};\nTEST_F(Store, Finds) {}\n'
expect "macro-over-two-lines" 1 "test suite Pipeline is used in two files" \
  devagents/a_test.cpp 'TEST_F(\n    Pipeline,\n    A) {}\n' \
  devagents/b_test.cpp 'TEST_P(Pipeline, B) {}\n'
expect "one-suite-in-two-areas" 0 "" \
  shell/store_test.cpp 'TEST(Store, A) {}\n' \
  tools/store_test.cpp 'TEST(Store, B) {}\n'
expect "many-tests-of-a-suite-in-one-file" 0 "" \
  core/a_test.cpp 'TEST(Format, A) {}\nTEST(Format, B) {}\nTYPED_TEST(Typed, C) {}\n'
expect "a-suite-named-in-a-comment" 0 "" \
  core/a_test.cpp 'TEST(Format, A) {}\n' \
  core/b_test.cpp '// like TEST(Format, A) in a_test.cpp\n/* TEST_F(Format, B) */\nTEST(Other, C) {}\n'
expect "no-tests" 0 "" \
  support/fake.cpp 'int main() { return 0; }\n'

if out=$(bash "$check" "$src" 2>&1); then
  echo "ok   the repository"
else
  echo "FAIL the repository: $out"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]

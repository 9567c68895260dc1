#!/usr/bin/env bash
# Fails when one GoogleTest suite name is used in two .cpp files of one test area
# (tests/<area>/...). In the unity build (LAUNCHER_UNITY) every test of an area is compiled
# into one program, <area>_tests, and GoogleTest refuses to run a suite whose tests come with
# two different fixtures - which two files' suites of one name usually are (a TEST_F fixture
# of the same name in each, or TEST in one and TEST_F in the other). Caught here, at build
# time, instead of as a failing run of the unity build.
#
# Usage: check-test-suites.sh [<source dir>]   (default: this script's repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
shopt -s nullglob
files=()
for dir in tests/*/; do
  case $dir in tests/common/ | tests/peers/) continue ;; esac
  while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$dir" -name node_modules -prune -o -name '*.cpp' -print0)
done
[ ${#files[@]} -eq 0 ] && exit 0
# Comments are dropped first, so a test shown in a comment does not count; the macro may
# spread over lines.
perl -e '
  my %seen;  # "area suite" -> first file
  my @clashes;
  for my $file (@ARGV) {
    open(my $fh, "<", $file) or die "$file: $!\n";
    local $/;
    my $text = <$fh>;
    close $fh;
    $text =~ s{/\*.*?\*/}{ }gs;
    $text =~ s{//[^\n]*}{}g;
    my ($area) = $file =~ m{^tests/([^/]+)/};
    my %here;
    while ($text =~ /(?<![A-Za-z0-9_])(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(\s*([A-Za-z_][A-Za-z0-9_]*)\s*,/g) {
      next if $here{$1}++;
      my $key = "$area $1";
      if (exists $seen{$key}) {
        push @clashes, "test suite $1 is used in two files of the test area $area: $seen{$key} and $file";
      } else {
        $seen{$key} = $file;
      }
    }
  }
  exit 0 unless @clashes;
  print STDERR "$_\n" for @clashes;
  print STDERR "With LAUNCHER_UNITY=ON all tests of an area share one program, where GoogleTest " .
               "refuses one suite name with two fixtures: give the tests of one file a suite name of its own.\n";
  exit 1;
' "${files[@]}"

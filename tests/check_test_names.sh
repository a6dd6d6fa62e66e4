#!/bin/sh
# check_test_names.sh TEST_BINARY...: every test of every GoogleTest binary
# has a readable name and parameter, the same in every run: a parameterised
# suite without a name generator, or whose parameter has no PrintTo, shows
# up in the listing as "<index>" names or "N-byte object <hex bytes>".
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bad=0
for bin in "$@"; do
  "$bin" --gtest_list_tests >"$tmp/list"
  # A parameter printed from its address (a pointer, or the bytes of a
  # record that holds one) differs from run to run, and ctest names the
  # tests from this listing: two listings must be the same.
  "$bin" --gtest_list_tests >"$tmp/again"
  if ! cmp -s "$tmp/list" "$tmp/again"; then
    echo "$bin: the test listing differs from run to run:" >&2
    diff "$tmp/list" "$tmp/again" | head -n 4 >&2
    bad=1
  fi
  if grep -n -e '-byte object <' -e '^  [A-Za-z_]*/[0-9][0-9]*  *#' -e '^  [A-Za-z_]*/[0-9][0-9]*$' "$tmp/list" >"$tmp/bad"; then
    echo "$bin: parameterised tests without readable names or parameters:" >&2
    cat "$tmp/bad" >&2
    bad=1
  fi
done
exit $bad

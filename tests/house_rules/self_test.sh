#!/usr/bin/env bash
# The house-rule check over a small tree with one break of each rule and look-alikes that are
# not breaks: it must fail and name exactly the expected files and lines.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
got="$("$here/../../scripts/check-house-rules.sh" "$here/fixture")"
status=$?
if ((status != 1)); then
  echo "expected exit status 1, got $status"
  exit 1
fi
if ! diff -u "$here/expected.txt" <(printf '%s\n' "$got"); then
  echo "the check's report differs from expected.txt (above)"
  exit 1
fi
echo "house rules self test: the check found exactly the expected places"

#!/usr/bin/env bash
# The man page renders without a single groff or man warning, names the project's
# version, and documents every option that the binary's usage text lists.
#   manpage_test.sh PAGE VERSION BINARY
set -euo pipefail
page=$1 version=$2 binary=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in groff man; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps installs groff-base and man-db)"
done
err=$(groff -man -ww -z "$page" 2>&1 >/dev/null) || fail "groff failed: $err"
[[ -z $err ]] || fail "groff warns: $err"
err=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed: $err"
[[ -z $err ]] || fail "man warns: $err"

# The title is the page's name in capitals, its dashes escaped as groff wants them.
title=$(basename "$page" .8 | tr 'a-z' 'A-Z' | sed 's/-/\\\\-/g')
grep -q "^\.TH $title 8 \"[^\"]*\" \"metacached $version\"" "$page" \
  || fail "the .TH line does not name $title and metacached $version"

# The usage text (on standard error, exit status 0) lists each option as "  -NAME TYPE".
usage=$("$binary" -h 2>&1 >/dev/null) || fail "$binary -h did not exit with status 0"
options=$(sed -n 's/^  -\([a-z]*\) [a-z]*$/\1/p' <<<"$usage")
[[ -n $options ]] || fail "no options found in the usage text: $usage"
for o in $options; do
  grep -q "^\.BI \\\\-$o " "$page" || fail "option -$o is not documented under OPTIONS"
done
echo "man page clean; options documented: $options"

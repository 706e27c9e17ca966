#!/usr/bin/env bash
# The systemd unit: systemd-analyze accepts it as installed (under a temporary prefix,
# so that the binary named by ExecStart= exists), and it keeps what the service needs.
#   unit_test.sh BUILD_DIR PACKAGING_DIR
set -euo pipefail
build=$1
unit_src=$2/metacached.service
fail() { echo "FAIL: $*" >&2; exit 1; }

# Every directive says why it is there, on the comment line right above it.
awk '
  /^[A-Za-z]+=/ && prev !~ /^#/ { print "no comment above line " NR ": " $0; bad = 1 }
  { prev = $0 }
  END { exit bad }
' "$unit_src" || fail "a directive has no comment"

# The braced form hands the connection string over as one argument, blanks and all;
# an unbraced $METACACHED_DSN would be split into words.
grep -Eq '^ExecStart=/usr/sbin/metacached -dsn \$\{METACACHED_DSN\} -sock /run/metacached/metacached\.sock$' "$unit_src" \
  || fail "ExecStart= does not pass \${METACACHED_DSN} as one argument to -dsn"
# A connection string may name a database socket under /tmp, which PrivateTmp= would hide.
! grep -Eq '^PrivateTmp=' "$unit_src" || fail "PrivateTmp= hides database sockets under /tmp"

command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed (scripts/install-deps installs systemd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/usr" >/dev/null
unit=$tmp/usr/lib/systemd/system/metacached.service
[[ -f $unit ]] || fail "the install put no unit at $unit"
grep -q "^ExecStart=$tmp/usr/sbin/metacached " "$unit" || fail "ExecStart= does not follow the install prefix"
grep -q "^EnvironmentFile=$tmp/usr/etc/default/metacached$" "$unit" || fail "EnvironmentFile= does not follow the install prefix"
[[ -f $tmp/usr/etc/default/metacached ]] || fail "no default file installed"

out=$(MANPATH="$tmp/usr/share/man:" systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
[[ -z $out ]] || fail "systemd-analyze verify warns: $out"
echo "unit verified: $unit"

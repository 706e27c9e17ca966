#!/usr/bin/env bash
# The systemd units of the daemon and the follower: systemd-analyze accepts them as
# installed (under a temporary prefix, so that the binaries named by ExecStart= exist),
# and they keep what the services need.
#   unit_test.sh BUILD_DIR PACKAGING_DIR
set -euo pipefail
build=$1
packaging=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

for name in metacached metacached-follow; do
  unit_src=$packaging/$name.service
  # Every directive says why it is there, on the comment line right above it.
  awk '
    /^[A-Za-z]+=/ && prev !~ /^#/ { print "no comment above line " NR ": " $0; bad = 1 }
    { prev = $0 }
    END { exit bad }
  ' "$unit_src" || fail "$name.service: a directive has no comment"
  # A connection string may name a database socket under /tmp, which PrivateTmp= would hide.
  ! grep -Eq '^PrivateTmp=' "$unit_src" || fail "$name.service: PrivateTmp= hides database sockets under /tmp"
  # Both run unprivileged, restart on failure and see a read-only file system.
  for directive in User=metacached Group=metacached Restart=on-failure NoNewPrivileges=yes ProtectSystem=strict \
    ProtectHome=yes PrivateDevices=yes "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"; do
    grep -qx "$directive" "$unit_src" || fail "$name.service lacks $directive"
  done
  grep -Eq '^After=mariadb\.service' "$unit_src" || fail "$name.service is not ordered after the database"
done

# The braced form hands the connection string over as one argument, blanks and all;
# an unbraced $METACACHED_DSN would be split into words.
grep -Eq '^ExecStart=/usr/sbin/metacached -dsn \$\{METACACHED_DSN\} -sock /run/metacached/metacached\.sock -max-memory \$\{METACACHED_MAX_MEMORY\}$' \
  "$packaging/metacached.service" || fail "ExecStart= does not pass \${METACACHED_DSN} as one argument to -dsn"
grep -Eq '^ExecStart=/usr/sbin/metacached-follow -dsn \$\{METACACHED_FOLLOW_DSN\} -sock /run/metacached/metacached\.sock$' \
  "$packaging/metacached-follow.service" \
  || fail "ExecStart= of the follower does not pass \${METACACHED_FOLLOW_DSN} and the daemon's socket"
# The runtime directory is the daemon's: the follower's unit stopping must not remove it.
! grep -Eq '^RuntimeDirectory=' "$packaging/metacached-follow.service" \
  || fail "metacached-follow.service would remove the daemon's /run/metacached when it stops"

command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed (scripts/install-deps installs systemd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/usr" >/dev/null
for name in metacached metacached-follow; do
  unit=$tmp/usr/lib/systemd/system/$name.service
  [[ -f $unit ]] || fail "the install put no unit at $unit"
  grep -q "^ExecStart=$tmp/usr/sbin/$name " "$unit" || fail "ExecStart= of $name does not follow the install prefix"
  grep -q "^EnvironmentFile=$tmp/usr/etc/default/$name$" "$unit" \
    || fail "EnvironmentFile= of $name does not follow the install prefix"
  [[ -f $tmp/usr/etc/default/$name ]] || fail "no default file installed for $name"
  [[ $(stat -c '%a' "$tmp/usr/etc/default/$name") == 640 ]] || fail "the default file of $name is not mode 0640"
  out=$(MANPATH="$tmp/usr/share/man:" systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [[ -z $out ]] || fail "systemd-analyze verify warns about $name.service: $out"
  echo "unit verified: $unit"
done

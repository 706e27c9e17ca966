#!/usr/bin/env bash
# The systemd units of the daemon and the follower: systemd-analyze accepts them as
# installed (under a temporary prefix, so that the binaries named by ExecStart= exist),
# and they keep what the services need.
#   unit_test.sh BUILD_DIR PACKAGING_DIR
set -euo pipefail
build=$1
packaging=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

for name in metacached metacached-follow metacached@ metacached-follow@; do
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
grep -Eq '^ExecStart=/usr/sbin/metacached -dsn \$\{METACACHED_DSN\} -prefix \$\{METACACHED_PREFIX\} -sock /run/metacached/metacached\.sock -max-memory \$\{METACACHED_MAX_MEMORY\}$' \
  "$packaging/metacached.service" || fail "ExecStart= does not pass \${METACACHED_DSN} as one argument to -dsn"
grep -Eq '^ExecStart=/usr/sbin/metacached-follow -dsn \$\{METACACHED_FOLLOW_DSN\} -prefix \$\{METACACHED_PREFIX\} -sock /run/metacached/metacached\.sock -status /run/metacached-follow/status$' \
  "$packaging/metacached-follow.service" \
  || fail "ExecStart= of the follower does not pass \${METACACHED_FOLLOW_DSN}, the daemon's socket and its status file"
# /run/metacached is the daemon's: the follower's unit stopping must not remove it. Its
# own runtime directory holds its status file.
[[ $(grep -E '^RuntimeDirectory=' "$packaging/metacached-follow.service") == RuntimeDirectory=metacached-follow ]] \
  || fail "metacached-follow.service must have the runtime directory metacached-follow only (never the daemon's /run/metacached)"
# The template units: one daemon and follower per install, each instance with its own
# settings file, prefix, runtime directory and socket, the follower at its own daemon's.
for name in metacached metacached-follow; do
  unit_src=$packaging/$name@.service
  grep -qx 'EnvironmentFile=/etc/metacached/%i.conf' "$unit_src" || fail "$name@.service does not read /etc/metacached/%i.conf"
  grep -qx 'Environment=METACACHED_PREFIX=wp_' "$unit_src" || fail "$name@.service has no default prefix"
done
grep -Eq '^ExecStart=/usr/sbin/metacached -dsn \$\{METACACHED_DSN\} -prefix \$\{METACACHED_PREFIX\} -sock /run/metacached-%i/metacached\.sock -max-memory \$\{METACACHED_MAX_MEMORY\}$' \
  "$packaging/metacached@.service" || fail "ExecStart= of metacached@.service"
grep -qx 'RuntimeDirectory=metacached-%i' "$packaging/metacached@.service" \
  || fail "metacached@.service does not have a runtime directory of its own"
grep -Eq '^ExecStart=/usr/sbin/metacached-follow -dsn \$\{METACACHED_FOLLOW_DSN\} -prefix \$\{METACACHED_PREFIX\} -sock /run/metacached-%i/metacached\.sock -status /run/metacached-follow-%i/status$' \
  "$packaging/metacached-follow@.service" || fail "ExecStart= of metacached-follow@.service"
grep -Eq '^After=mariadb\.service metacached@%i\.service$' "$packaging/metacached-follow@.service" \
  || fail "metacached-follow@.service is not ordered after its own daemon"
grep -Eqx 'RuntimeDirectory=metacached-follow-%i' "$packaging/metacached-follow@.service" \
  || fail "metacached-follow@.service must have a runtime directory of its own, never its daemon's"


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
# An instance of each template, as `systemctl enable --now metacached@shop` starts it.
for name in metacached metacached-follow; do
  template=$tmp/usr/lib/systemd/system/$name@.service
  [[ -f $template ]] || fail "the install put no template unit at $template"
  grep -q "^ExecStart=$tmp/usr/sbin/$name " "$template" || fail "ExecStart= of $name@ does not follow the install prefix"
  grep -q "^EnvironmentFile=$tmp/usr/etc/metacached/%i.conf$" "$template" \
    || fail "EnvironmentFile= of $name@ does not follow the install prefix"
  mkdir -p "$tmp/instance"
  cp "$template" "$tmp/instance/$name@.service"
  ln -sf "$name@.service" "$tmp/instance/$name@shop.service"
  out=$(cd "$tmp/instance" && MANPATH="$tmp/usr/share/man:" systemd-analyze verify "$tmp/instance/$name@shop.service" 2>&1) \
    || fail "systemd-analyze verify $name@shop: $out"
  [[ -z $out ]] || fail "systemd-analyze verify warns about $name@shop.service: $out"
  echo "unit verified: $name@shop.service"
done
[[ -f $tmp/usr/share/metacached/instance.conf ]] || fail "no example of an instance's settings installed"

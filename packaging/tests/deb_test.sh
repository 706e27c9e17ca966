#!/usr/bin/env bash
# Builds the .deb from a configured and built tree into a temporary directory and
# checks its metadata and contents with dpkg-deb. Then, where the machine allows a
# private mount namespace with overlays (root), installs, reinstalls, removes and
# purges it there with the real dpkg: /etc, /usr and /var are overlays inside that
# namespace only, so nothing is installed on the machine itself. Where a part cannot
# run (not root, no overlays, no test database) it exits 77 after the rest, with the
# reason on a line "SKIP: ...".
#   deb_test.sh BUILD_DIR PACKAGING_DIR VERSION
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- inside the private mount namespace (see the end of this file) ------------
if [[ ${1:-} == --inside ]]; then
  deb=$2 work=$3 outer_ns=$4
  [[ $(readlink /proc/self/ns/mnt) != "$outer_ns" ]] || fail "not in a private mount namespace; refusing to run dpkg"
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive
  for d in etc usr var; do
    mkdir -p "$work/$d/up" "$work/$d/work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/$d/up,workdir=$work/$d/work" "/$d"
    [[ $(findmnt -n -o FSTYPE "/$d") == overlay ]] || fail "/$d is not an overlay; refusing to run dpkg"
  done
  # Keep the maintainer scripts away from a running systemd of the machine.
  if [[ -d /run/systemd ]]; then mount -t tmpfs tmpfs /run/systemd; fi

  # Leftovers of an earlier run cannot be there: the overlays start empty.
  ! getent passwd metacached >/dev/null || echo "note: user metacached exists already on this machine"

  dpkg -i "$deb" >"$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log"; fail "dpkg -i"; }
  IFS=: read -r _ _ uid gid _ home shell < <(getent passwd metacached) || fail "postinst created no user metacached"
  ((uid < 1000)) || fail "user metacached is not a system user (uid $uid)"
  [[ $(getent group metacached | cut -d: -f3) == "$gid" ]] || fail "user metacached is not in group metacached"
  [[ $shell == /usr/sbin/nologin && $home == /nonexistent ]] || fail "user metacached can log in or has a home: $home $shell"
  for name in metacached metacached-follow; do
    [[ $(stat -c '%U:%G %a' /etc/default/$name) == "root:metacached 640" ]] \
      || fail "/etc/default/$name is $(stat -c '%U:%G %a' /etc/default/$name), not root:metacached 640"
    /usr/sbin/$name -h 2>/dev/null || fail "the installed $name does not run"
    [[ $(man -w $name 2>/dev/null) == /usr/share/man/man8/$name.8.gz ]] || fail "man does not find $name(8)"
    out=$(systemd-analyze verify /usr/lib/systemd/system/$name.service 2>&1) || fail "systemd-analyze verify: $out"
    [[ -z $out ]] || fail "systemd-analyze verify warns about the installed $name.service: $out"
  done

  # Socket access as the package sets it up: the daemon runs as metacached with its
  # socket in a 0750 directory of that user and group (what RuntimeDirectory= makes);
  # another user may connect only once it is a member of group metacached.
  left_out=""
  if [[ -n ${METACACHED_TEST_DSN:-} ]]; then
    run=$work/run
    install -d -m 0750 -o metacached -g metacached "$run"
    setpriv --reuid=metacached --regid=metacached --init-groups \
      /usr/sbin/metacached -dsn "$METACACHED_TEST_DSN" -sock "$run/metacached.sock" </dev/null >/dev/null 2>"$work/daemon.err" &
    daemon=$!
    for _ in $(seq 1 200); do [[ -S $run/metacached.sock ]] && break; kill -0 "$daemon" 2>/dev/null || break; sleep 0.05; done
    [[ -S $run/metacached.sock ]] || fail "the daemon did not start as user metacached: $(cat "$work/daemon.err")"
    [[ $(stat -c '%a' "$run/metacached.sock") == 777 ]] || fail "the socket is not mode 0777"
    # A delete is harmless and always answered "200" by a daemon that was reached.
    ask='import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
except PermissionError:
    print("denied"); sys.exit()
s.sendall(b"{\"t\":\"u\",\"i\":1,\"c\":\"d\"}"); s.shutdown(socket.SHUT_WR)
print(s.recv(16).decode())'
    useradd --system --no-create-home --shell /usr/sbin/nologin mcwebtest
    as_web() { setpriv --reuid=mcwebtest --regid=mcwebtest --init-groups python3 -c "$ask" "$run/metacached.sock"; }
    [[ $(as_web) == denied ]] || fail "a user outside group metacached reached the socket"
    usermod -a -G metacached mcwebtest
    [[ $(as_web) == 200 ]] || fail "a member of group metacached cannot use the socket"
    /usr/bin/metacachedctl -sock "$run/metacached.sock" stats >"$work/ctl.out" 2>&1 || true
    grep -q "^metacached [0-9.]* (pid $daemon)" "$work/ctl.out" || fail "the installed metacachedctl does not show the daemon: $(cat "$work/ctl.out")"
    kill "$daemon"
    wait "$daemon" 2>/dev/null || true
    echo "socket access: denied outside group metacached, granted inside"
  else
    left_out="no test database (run scripts/test): the socket access check was left out"
  fi

  # The operator's connection string survives a reinstall, and postinst runs again cleanly.
  echo "METACACHED_DSN='u:p@unix(/run/mysqld/mysqld.sock)/wp'" >>/etc/default/metacached
  dpkg -i "$deb" >"$work/dpkg-reinstall.log" 2>&1 || { cat "$work/dpkg-reinstall.log"; fail "dpkg -i a second time"; }
  [[ $(grep -c '^metacached:' /etc/passwd) == 1 && $(grep -c '^metacached:' /etc/group) == 1 ]] \
    || fail "a second postinst run duplicated the user or group"
  grep -q "^METACACHED_DSN='u:p@" /etc/default/metacached || fail "a reinstall overwrote the edited /etc/default/metacached"
  [[ $(stat -c '%U:%G %a' /etc/default/metacached) == "root:metacached 640" ]] || fail "a reinstall changed the default file's mode"

  dpkg -r metacached >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; fail "dpkg -r"; }
  [[ ! -e /usr/sbin/metacached && ! -e /usr/sbin/metacached-follow && ! -e /usr/bin/metacachedctl && -f /etc/default/metacached && \
     -f /etc/default/metacached-follow ]] || fail "remove must drop the binaries and keep the configuration"
  dpkg -P metacached >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; fail "dpkg -P"; }
  [[ ! -e /etc/default/metacached && ! -e /etc/default/metacached-follow ]] || fail "purge left a file in /etc/default"
  echo "installed, reinstalled, removed and purged in a private mount namespace"
  if [[ -n $left_out ]]; then
    echo "SKIP: $left_out"
    exit 77
  fi
  exit 0
fi

# ---- outside: build and inspect the package -----------------------------------
build=$1 packaging=$2 version=$3
# CPack's .deb generator needs file and dpkg-shlibdeps; the rest are checked below.
for tool in cpack file dpkg-deb dpkg-shlibdeps objdump unshare setpriv python3; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps installs what provides it)"
done
tmp=$(mktemp -d /tmp/metacached-deb-test.XXXXXX)
chmod 755 "$tmp"  # the daemon and a test user enter it as other users
trap 'rm -rf "$tmp"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
debs=("$tmp"/out/*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
echo "built $(basename "$deb")"

# ---- metadata
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == metacached ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), expected $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# The binary links these; dpkg-shlibdeps must have found them, and postinst needs adduser.
names=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
needed=(libc6 libstdc++6 libmariadb3 adduser)
# The daemon's allocator, unless it was built without it (-DMETACACHED_JEMALLOC=OFF).
if objdump -p "$build/metacached" | grep -q 'NEEDED *libjemalloc'; then needed+=(libjemalloc2); fi
for dep in "${needed[@]}"; do
  grep -Fxq "$dep" <<<"$names" || fail "Depends lacks $dep: $depends"
done

# ---- files, with their modes and owners; nothing else may be in the package
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
expected=$(sort <<EOF
-rw-r----- root/root ./etc/default/metacached
-rw-r----- root/root ./etc/default/metacached-follow
-rw-r--r-- root/root ./usr/lib/systemd/system/metacached.service
-rw-r--r-- root/root ./usr/lib/systemd/system/metacached-follow.service
-rw-r--r-- root/root ./usr/lib/systemd/system/metacached@.service
-rw-r--r-- root/root ./usr/lib/systemd/system/metacached-follow@.service
-rw-r--r-- root/root ./usr/share/metacached/instance.conf
-rw-r--r-- root/root ./usr/share/man/man8/metacached.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/metacached-follow.8.gz
-rwxr-xr-x root/root ./usr/sbin/metacached
-rwxr-xr-x root/root ./usr/sbin/metacached-follow
-rwxr-xr-x root/root ./usr/bin/metacachedctl
-rw-r--r-- root/root ./usr/share/man/man8/metacachedctl.8.gz
-rw-r--r-- root/root ./usr/share/metacached/wordpress/metacached/SiteHealth.php
-rw-r--r-- root/root ./usr/share/metacached/wordpress/metacached/Deletes.php
-rw-r--r-- root/root ./usr/share/metacached/wordpress/metacached/Failback.php
-rw-r--r-- root/root ./usr/share/metacached/wordpress/metacached.php
-rw-r--r-- root/root ./usr/share/metacached/wordpress/metacached/Client.php
-rw-r--r-- root/root ./usr/share/metacached/wordpress/metacached/Writes.php
EOF
)
[[ $listing == "$expected" ]] || fail "package files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$listing"))"

# ---- control files: the conffile and maintainer scripts
mkdir "$tmp/control" "$tmp/root"
dpkg-deb -e "$deb" "$tmp/control"
[[ $(cat "$tmp/control/conffiles") == $'/etc/default/metacached\n/etc/default/metacached-follow' ]] \
  || fail "conffiles: $(cat "$tmp/control/conffiles")"
for script in postinst prerm postrm; do
  [[ -x $tmp/control/$script ]] || fail "$script is missing or not executable"
  sh -n "$tmp/control/$script" || fail "$script is not valid sh"
done

# ---- what the files hold
dpkg-deb -x "$deb" "$tmp/root"
for name in metacached metacached-follow; do
  cmp -s "$tmp/root/usr/lib/systemd/system/$name.service" "$packaging/$name.service" \
    || fail "the packaged unit differs from packaging/$name.service"
  cmp -s "$tmp/root/usr/lib/systemd/system/$name@.service" "$packaging/$name@.service" \
    || fail "the packaged template unit differs from packaging/$name@.service"
  cmp -s "$tmp/root/etc/default/$name" "$packaging/$name.default" || fail "the packaged default file of $name differs"
  cmp -s <(gzip -dc "$tmp/root/usr/share/man/man8/$name.8.gz") "$packaging/$name.8" \
    || fail "the packaged man page $name.8 differs"
  grep -aq "metacached $version" "$tmp/root/usr/sbin/$name" || fail "$name does not carry \"metacached $version\""
  "$tmp/root/usr/sbin/$name" -h 2>/dev/null || fail "the packaged $name does not run with -h"
done
cmp -s "$tmp/root/usr/share/metacached/wordpress/metacached.php" "$packaging/../clients/wordpress/metacached.php" \
  || fail "the packaged WordPress plugin differs from clients/wordpress/metacached.php"
cmp -s "$tmp/root/usr/share/metacached/wordpress/metacached/Client.php" "$packaging/../clients/php/Client.php" \
  || fail "the packaged PHP client differs from clients/php/Client.php"
for part in Writes Deletes Failback SiteHealth; do
  cmp -s "$tmp/root/usr/share/metacached/wordpress/metacached/$part.php" "$packaging/../clients/wordpress/$part.php" \
    || fail "the packaged plugin part differs from clients/wordpress/$part.php"
done
cmp -s <(gzip -dc "$tmp/root/usr/share/man/man8/metacachedctl.8.gz") "$packaging/metacachedctl.8" \
  || fail "the packaged man page metacachedctl.8 differs"
"$tmp/root/usr/bin/metacachedctl" -h 2>/dev/null || fail "the packaged metacachedctl does not run with -h"

# ---- install it, where a private mount namespace with overlays can be had
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: not on this machine: not root, so the install in a private mount namespace was left out"
  exit 77
fi
case "$tmp" in /etc/* | /usr/* | /var/*) fail "the work directory $tmp lies under an overlaid directory" ;; esac
if ! unshare --mount --propagation private sh -c \
  "mkdir -p '$tmp/probe/up' '$tmp/probe/work' && mount -t overlay overlay -o lowerdir=/etc,upperdir='$tmp/probe/up',workdir='$tmp/probe/work' /etc" 2>/dev/null; then
  echo "SKIP: not on this machine: no overlay mount in a private mount namespace, so the install was left out"
  exit 77
fi
# 77 from inside: a part was left out, and the reason is printed.
unshare --mount --propagation private bash "$0" --inside "$deb" "$tmp/ns" "$(readlink /proc/self/ns/mnt)" || exit
echo "package checks passed"

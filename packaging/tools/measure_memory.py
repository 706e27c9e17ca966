#!/usr/bin/env python3
"""Measures the daemon's resident memory per cached object, for the operations notes.

    scripts/test-db start > env.sh && . env.sh      # a throwaway MariaDB
    packaging/tools/measure_memory.py build/metacached [USERS] [ROWS] [VALUE_BYTES]

Loads USERS users (default 20000) with ROWS meta rows each (default 20) whose values
are VALUE_BYTES long (default 40) into the test database, starts the daemon, gets one
key of every user (which loads all of that user's rows), and compares VmRSS before and
after. It then deletes every user and gets them all again, to show whether freed
memory is reused, asks for them all as whole objects ("m", 100 at a time), which keeps
each object's part of such a reply, and finally forgets the whole user cache
({"t":"u","c":"f"}) to show how much memory goes back to the system. The rows are
removed at the end.
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

BASE_ID = 700_000_000


def sql(statements):
    subprocess.run(
        ["mariadb", "--no-defaults", f"--socket={os.environ['METACACHED_TEST_SOCKET']}",
         f"-u{os.environ['METACACHED_TEST_ADMIN_USER']}", f"-p{os.environ['METACACHED_TEST_ADMIN_PASSWORD']}",
         os.environ["METACACHED_TEST_DATABASE"]],
        input=statements.encode(), check=True)


def request(path, body):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(body.encode())
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    binary = sys.argv[1]
    users = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    rows = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    value_bytes = int(sys.argv[4]) if len(sys.argv) > 4 else 40
    key_bytes = len("meta_key_00")

    ids = range(BASE_ID, BASE_ID + users)
    sql(f"DELETE FROM wp_usermeta WHERE user_id BETWEEN {BASE_ID} AND {BASE_ID + users};")
    batch = []
    for uid in ids:
        for r in range(rows):
            value = (f"{uid}-{r}-" + "v" * value_bytes)[:value_bytes]
            batch.append(f"({uid},'meta_key_{r:02d}','{value}')")
        if len(batch) >= 2000 or uid == ids[-1]:
            sql("INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES " + ",".join(batch) + ";")
            batch = []

    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "metacached.sock")
        daemon = subprocess.Popen([binary, "-dsn", os.environ["METACACHED_TEST_DSN"], "-sock", sock])
        try:
            for _ in range(200):
                if os.path.exists(sock):
                    break
                time.sleep(0.05)
            # One load first, so the database connection and the threads exist in both readings.
            request(sock, f'{{"t":"u","i":{BASE_ID + users},"k":"x","c":"g"}}')
            time.sleep(0.2)
            before = rss_kib(daemon.pid)
            for uid in ids:
                reply = request(sock, f'{{"t":"u","i":{uid},"k":"meta_key_00","c":"g"}}')
                assert reply.startswith(b"a:1:"), reply
            time.sleep(0.2)
            loaded = rss_kib(daemon.pid)
            for uid in ids:
                assert request(sock, f'{{"t":"u","i":{uid},"c":"d"}}') == b"200"
            time.sleep(0.2)
            deleted = rss_kib(daemon.pid)
            for uid in ids:
                request(sock, f'{{"t":"u","i":{uid},"k":"meta_key_00","c":"g"}}')
            time.sleep(0.2)
            reloaded = rss_kib(daemon.pid)
            # Whole objects ("m"), which keep each object's part of the reply.
            for first in range(0, users, 100):
                batch = list(ids[first:first + 100])
                reply = request(sock, '{"t":"u","c":"m","ids":[' + ",".join(map(str, batch)) + ']}')
                assert reply.startswith(f"a:{len(batch)}:".encode()), reply[:40]
            time.sleep(0.2)
            served = rss_kib(daemon.pid)
            # Forget the whole user cache; its memory is freed and trimmed on a load thread.
            assert request(sock, '{"t":"u","c":"f"}') == b"200"
            # Read until the figure has stood still for a second (ten seconds at most).
            forgotten, still = rss_kib(daemon.pid), 0
            for _ in range(100):
                time.sleep(0.1)
                now = rss_kib(daemon.pid)
                still = still + 1 if now == forgotten else 0
                forgotten = now
                if still == 10:
                    break
        finally:
            daemon.kill()
            daemon.wait()
    sql(f"DELETE FROM wp_usermeta WHERE user_id BETWEEN {BASE_ID} AND {BASE_ID + users};")

    per_object = (loaded - before) * 1024 / users
    payload = rows * (key_bytes + value_bytes)
    print(f"users={users} rows/user={rows} key={key_bytes} B value={value_bytes} B (payload {payload} B/object)")
    print(f"VmRSS KiB: before={before} loaded={loaded} after-delete-all={deleted} reloaded={reloaded} "
          f"after-forget={forgotten}")
    print(f"bytes per cached object: {per_object:.0f} ({per_object / payload:.2f} x payload, "
          f"{per_object / rows:.0f} per row)")
    per_part = (served - reloaded) * 1024 / users
    print(f"after one \"m\" of every object: VmRSS {served} KiB, {per_part:.0f} bytes per object kept for "
          f"replies of whole objects ({per_part / payload:.2f} x payload)")


if __name__ == "__main__":
    main()

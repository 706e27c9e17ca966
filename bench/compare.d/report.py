#!/usr/bin/env python3
"""Prints the report of one bench/compare run from the files it left in its work directory.

usage: report.py WORKDIR SECONDS SERVER_CPUS CLIENT_CPUS NPROC

Files read (each line holds a loadgen RESULT line after a prefix):
  results.txt   PHASE THREADS RESULT name rps p50 p90 p99 p999 max errors requests seconds
  cold.txt      cold|cold-b|warm|direct THREADS ROUND RESULT ..., and: connections THREADS ROUND LOGINS
  stampede.txt  stampede RESULT ..., then: selects N executes N logged N slow_ms T
  memory.txt    memory USERS RAW_BYTES RSS_BEFORE RSS_AFTER RESULT ...
  threads.txt   PHASE threads metacached N floor N memcached N
"""
import math
import os
import sys

TARGETS = [
    ("metacached", "metacached (new conn)"),
    ("metacached-b", "metacached B (new conn)"),
    ("memcached-oneshot", "memcached get, new conn"),
    ("redis-oneshot", "redis GET, new conn"),
    ("memcached-persistent", "memcached get, kept conn"),
    ("redis-persistent", "redis GET, kept conn"),
    ("floor", "floor (new conn)"),
    ("direct-query", "direct prepared query"),
]


def parse_result(fields):
    """Fields from 'RESULT' on: name rps p50 p90 p99 p999 max errors requests seconds."""
    assert fields[0] == "RESULT", fields
    keys = ["name", "rps", "p50", "p90", "p99", "p999", "max", "errors", "requests", "seconds"]
    r = dict(zip(keys, fields[1:]))
    for k in keys[1:]:
        try:
            r[k] = float(r.get(k, "nan"))
        except ValueError:
            r[k] = float("nan")  # a stuck run
    return r


def lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.split() for line in f if line.strip()]


def fmt_rate(x):
    return f"{x / 1000:.1f}k" if x == x else "n/a"


def fmt_us(x):
    if x != x:
        return "n/a"
    return f"{x:.0f}" if x >= 100 else f"{x:.1f}"


def ratio(a, b):
    return a / b if b and a == a and b == b else float("nan")


def spread(pairs):
    """The rounds' A/B ratios of (a, b) pairs: median, range, and the geometric mean with
    its 95% interval (the mean of the ratios' logarithms, two standard errors about it)."""
    each = sorted(ratio(a, b) for a, b in pairs if a and b)
    if not each:
        return "no rounds"
    logs = [math.log(r) for r in each]
    mean = sum(logs) / len(logs)
    error = (sum((x - mean) ** 2 for x in logs) / (len(logs) - 1) / len(logs)) ** 0.5 if len(logs) > 1 else 0
    return (f"per round: median {each[len(each) // 2]:.3f}, {each[0]:.3f} to {each[-1]:.3f}; geometric mean "
            f"{math.exp(mean):.3f}, 95% {math.exp(mean - 2 * error):.3f} to {math.exp(mean + 2 * error):.3f}")


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    work, secs, server_cpus, client_cpus, nproc = sys.argv[1:6]
    runs = {}
    phases, threads = [], []
    for f in lines(os.path.join(work, "results.txt")):
        phase, t, r = f[0], int(f[1]), parse_result(f[2:])
        runs.setdefault((phase, r["name"], t), []).append(r)
        if phase not in phases:
            phases.append(phase)
        if t not in threads:
            threads.append(t)
    threads.sort()
    # With several rounds, each cell shows its round of median req/s.
    cells = {k: sorted(v, key=lambda r: r["rps"] if r["rps"] == r["rps"] else -1)[(len(v) - 1) // 2]
             for k, v in runs.items()}
    rounds = max((len(v) for v in runs.values()), default=1)
    counts = {f[0]: f[2:] for f in lines(os.path.join(work, "threads.txt"))}

    print(f"== metacached against the alternatives: {secs} s per cell, {nproc} CPUs"
          + (f", median of {rounds} rounds" if rounds > 1 else ""))
    print("   req/s, and latency p50 / p99 in microseconds of connect + request + reply + close")
    print("   (kept conn: request + reply only); errors are replies that differed from the expected bytes")
    targets_met = []
    for phase in phases:
        pin = (f"servers on CPUs {server_cpus}, clients on CPUs {client_cpus}" if phase == "pinned"
               else "no pinning")
        detail = counts.get(phase, [])
        print()
        print(f"-- {phase}: {pin}; server threads: " + " ".join(
            f"{detail[i]} {detail[i + 1]}" for i in range(0, len(detail) - 1, 2)))
        head = f"{'':28}" + "".join(f"| {t:>3} client thread{'s' if t > 1 else ' '} {'':7}" for t in threads)
        print(head)
        print(f"{'target':28}" + "".join(f"| {'req/s':>8} {'p50':>6} {'p99':>6} {'err':>3} " for _ in threads))
        for name, label in TARGETS:
            if name == "metacached-b" and not any((phase, name, t) in cells for t in threads):
                continue
            row = f"{label:28}"
            for t in threads:
                r = cells.get((phase, name, t))
                if r is None:
                    row += f"| {'-':>8} {'-':>6} {'-':>6} {'-':>3} "
                    continue
                err = "?" if r["errors"] != r["errors"] else f"{r['errors']:.0f}"
                row += f"| {fmt_rate(r['rps']):>8} {fmt_us(r['p50']):>6} {fmt_us(r['p99']):>6} {err:>3} "
            print(row)
        for label, fn in [
            ("metacached/memcached req/s", lambda t: ratio(cells[(phase, "metacached", t)]["rps"],
                                                           cells[(phase, "memcached-oneshot", t)]["rps"])),
            ("floor/metacached req/s", lambda t: ratio(cells[(phase, "floor", t)]["rps"],
                                                       cells[(phase, "metacached", t)]["rps"])),
            ("metacached/memcached p99", lambda t: ratio(cells[(phase, "metacached", t)]["p99"],
                                                         cells[(phase, "memcached-oneshot", t)]["p99"])),
            ("metacached B/A req/s", lambda t: ratio(cells[(phase, "metacached-b", t)]["rps"],
                                                     cells[(phase, "metacached", t)]["rps"])),
            ("metacached/direct req/s", lambda t: ratio(cells[(phase, "metacached", t)]["rps"],
                                                        cells[(phase, "direct-query", t)]["rps"])),
        ]:
            if label.startswith("metacached B") and not any((phase, "metacached-b", t) in cells for t in threads):
                continue
            row = f"{label:28}"
            for t in threads:
                try:
                    row += f"| {fn(t):>8.2f} {'':18}"
                except KeyError:
                    row += f"| {'-':>8} {'':18}"
            print(row)
        for t in threads:
            try:
                m, mc, fl = (cells[(phase, n, t)] for n in ("metacached", "memcached-oneshot", "floor"))
            except KeyError:
                continue
            targets_met.append((f"{phase} x{t}: req/s >= memcached one-shot", m["rps"] >= mc["rps"],
                                f"{ratio(m['rps'], mc['rps']):.2f}x"))
            targets_met.append((f"{phase} x{t}: time per request <= 1.3x floor's", fl["rps"] <= 1.3 * m["rps"],
                                f"{ratio(fl['rps'], m['rps']):.2f}x"))
            targets_met.append((f"{phase} x{t}: p99 <= memcached one-shot's", m["p99"] <= mc["p99"],
                                f"{fmt_us(m['p99'])} vs {fmt_us(mc['p99'])} us"))

    cold = lines(os.path.join(work, "cold.txt"))
    if cold:
        print()
        print("-- cold path: 1,000 users never seen (the first cell), then deleted and loaded again (the others);")
        print("   each user asked for once; against the direct prepared query of the same users at as many threads")
        cells, logins = {}, {}
        for f in cold:
            if f[0] == "connections":
                logins[(int(f[1]), int(f[2]))] = int(f[3])
            else:
                cells.setdefault((int(f[1]), int(f[2])), {})[f[0]] = parse_result(f[3:])
        with_b = any("cold-b" in r for r in cells.values())
        print(f"{'threads':>7} {'round':>5} {'loads/s':>9} {'p50':>7} {'p99':>7} {'err':>4} | {'direct/s':>9} {'p50':>7} {'p99':>7}"
              f" | {'time per load, cold/direct':>26} | {'warm/s':>8} {'cold/(warm+direct)':>18} | {'new DB logins':>13}"
              + (f" | {'B loads/s':>9} {'p99':>7} {'err':>4} {'loads/s A/B':>11}" if with_b else ""))
        for key in sorted(cells):
            c, d, b = cells[key].get("cold"), cells[key].get("direct"), cells[key].get("cold-b")
            w = cells[key].get("warm")
            if not c or not d:
                continue
            # At the same concurrency, the time of a load is at least that of the request
            # without it plus that of the query: the ratio is what loading adds to both.
            bound = (1 / w["rps"] + 1 / d["rps"]) if w and w["rps"] and d["rps"] else 0
            over = (1 / c["rps"]) / bound if bound and c["rps"] else 0
            line = (f"{key[0]:>7} {key[1]:>5} {c['rps']:>9.0f} {fmt_us(c['p50']):>7} {fmt_us(c['p99']):>7} {c['errors']:>4.0f} | "
                    f"{d['rps']:>9.0f} {fmt_us(d['p50']):>7} {fmt_us(d['p99']):>7} | {ratio(d['rps'], c['rps']):>26.2f} | "
                    f"{(w['rps'] if w else 0):>8.0f} {over:>18.2f} | {logins.get(key, -1):>13}")
            if b:
                line += f" | {b['rps']:>9.0f} {fmt_us(b['p99']):>7} {b['errors']:>4.0f} {ratio(c['rps'], b['rps']):>11.2f}"
            print(line)
        for threads in sorted({k[0] for k in cells}):
            mine = [r for k, r in cells.items() if k[0] == threads and "cold" in r and "direct" in r]
            if not mine:
                continue
            cold_all = sum(r["cold"]["rps"] for r in mine)
            direct_all = sum(r["direct"]["rps"] for r in mine)
            summary = f"   x{threads}: cold/direct time per load over all rounds {ratio(direct_all, cold_all):.2f}"
            if with_b:
                pairs = [(r["cold"]["rps"], r["cold-b"]["rps"]) for r in mine if "cold-b" in r]
                summary += f", loads/s A/B {ratio(sum(p[0] for p in pairs), sum(p[1] for p in pairs)):.3f} ({spread(pairs)})"
            print(summary)
            bound = 1.5 if threads == 1 else 2.0
            targets_met.append((f"cold x{threads}: a load within {bound}x of the direct query's time",
                                direct_all <= bound * cold_all, f"{ratio(direct_all, cold_all):.2f}x over all rounds"))
        warm = [n for k, n in logins.items() if k[1] > 1]  # round 1 met each concurrency first
        if warm:
            loads = 1000 * len(warm)
            targets_met.append(("once warm, at most 1 DB login per 1,000 loads", sum(warm) * 1000 <= loads,
                                f"{sum(warm)} in {loads} loads"))

    stampede = lines(os.path.join(work, "stampede.txt"))
    if len(stampede) >= 2:
        r = parse_result(stampede[0][1:])
        info = dict(zip(stampede[1][0::2], stampede[1][1::2]))
        print()
        print(f"-- stampede: 256 simultaneous gets of one uncached user; one load of it takes "
              f"{info.get('slow_ms', '?')} ms on the slow view")
        print(f"   answered {r['requests']:.0f} of 256 correctly ({r['errors']:.0f} errors) in {r['seconds'] * 1000:.0f} ms;"
              f" queries of the user table in the general log: {info.get('logged', '?')};"
              f" server counters: Com_select +{info.get('selects', '?')}, Com_stmt_execute +{info.get('executes', '?')}")
        one = info.get("logged") == "1" and info.get("selects") == "1" and r["errors"] == 0 and r["requests"] == 256
        targets_met.append(("stampede: exactly one query", one,
                            f"{info.get('logged', '?')} logged, Com_select +{info.get('selects', '?')}"))

    memory = lines(os.path.join(work, "memory.txt"))
    if memory:
        f = memory[0]
        users, raw, before, after = int(f[1]), int(f[2]), int(f[3]), int(f[4])
        r = parse_result(f[5:])
        per_object = (after - before) / users
        raw_per_object = raw / users
        limit = 1.5 * raw_per_object + 256
        print()
        print(f"-- memory: {users} users of 20 rows (40-byte values) loaded by {r['requests']:.0f} gets"
              f" ({r['errors']:.0f} errors, {r['rps']:.0f} loads/s)")
        print(f"   RSS {before / 2**20:.1f} MiB before, {after / 2**20:.1f} MiB after: {per_object:.0f} bytes per object;"
              f" keys and values {raw_per_object:.0f} bytes: {per_object / raw_per_object:.2f}x raw,"
              f" {per_object - raw_per_object:.0f} bytes above raw")
        targets_met.append(("memory <= 1.5x raw + 256 bytes per object", per_object <= limit,
                            f"{per_object:.0f} vs limit {limit:.0f} bytes"))

    print()
    print("-- targets")
    for what, ok, figure in targets_met:
        print(f"   {verdict(ok):7} {what}: {figure}")


if __name__ == "__main__":
    main()

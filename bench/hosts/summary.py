#!/usr/bin/env python3
"""Prints what bench/hosts/run.sh measured (OUTDIR/results.csv, lost.csv, once.csv): each
figure's min/median/max over the rounds, then tallowcask's goals as ratios to the peers taken
within each round (min/median/max over the rounds), so that the machine's load falls on both
sides of a ratio alike.

    python3 bench/hosts/summary.py OUTDIR
"""
import csv
import statistics
import sys
from collections import defaultdict

PEERS = ("files", "redis", "memcached", "apcu")


def spread(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return "-"
    return "%s / %s / %s" % tuple(fmt(v) for v in (values[0], statistics.median(values), values[-1]))


def fmt(v):
    return "%.0f" % v if abs(v) >= 100 else "%.3g" % v


def number(text):
    return float(text) if text not in ("", None) else None


def main(out):
    rows = list(csv.DictReader(open(f"{out}/results.csv")))
    # figure[(host, connections, handler)][round] = row
    figure = defaultdict(dict)
    for r in rows:
        figure[(r["host"], int(r["connections"]), r["handler"])][int(r["round"])] = {
            "rps": number(r["requests_per_s"]), "p99": number(r["p99_ms"]),
            "cpu": number(r["cpu_ms_per_request"]), "failed": int(r["failed"] or 0)}
    hosts = list(dict.fromkeys(r["host"] for r in rows))
    handlers = list(dict.fromkeys(r["handler"] for r in rows))
    rounds = sorted({int(r["round"]) for r in rows})
    print(f"{len(rounds)} rounds; min / median / max over them")
    for host in hosts:
        for c in (8, 32):
            print(f"\n{host}, {c} connections:   req/s   |   p99 ms   |   CPU ms per request   | failed requests")
            for h in handlers:
                f = figure.get((host, c, h))
                if not f:
                    continue
                print(f"  {h:20} {spread(x['rps'] for x in f.values()):>22} | "
                      f"{spread(x['p99'] for x in f.values()):>18} | {spread(x['cpu'] for x in f.values()):>20} | "
                      f"{sum(x['failed'] for x in f.values())}")

    def ratio(host, c, num, den, key, pick=None):
        """Per-round ratios of handler num's figure to handler den's (or to pick(round))."""
        a, b = figure.get((host, c, num), {}), figure.get((host, c, den), {}) if den else {}
        out = []
        for rnd in rounds:
            x = a.get(rnd, {}).get(key)
            y = pick(rnd) if pick else b.get(rnd, {}).get(key)
            if x is not None and y:
                out.append(x / y)
        return spread(out)

    print("\nGoals (tallowcask against its peers, ratios within a round; min / median / max):")
    for host in hosts:
        for c in (8, 32):
            peers = [p for p in PEERS if (host, c, p) in figure]

            def best_p99(rnd, host=host, c=c, peers=peers):
                values = [figure[(host, c, p)].get(rnd, {}).get("p99") for p in peers]
                values = [v for v in values if v is not None]
                return min(values) if values else None

            print(f"  {host}, {c} connections:")
            print(f"    req/s / APCu's (goal >= 1):            {ratio(host, c, 'tallowcask', 'apcu', 'rps')}")
            print(f"    p99 / best peer's (goal <= 1):         {ratio(host, c, 'tallowcask', None, 'p99', best_p99)}")
            print(f"    CPU per request / APCu's (goal <= 1):  {ratio(host, c, 'tallowcask', 'apcu', 'cpu')}")
            print(f"    recycled every 50 / not (goal >= 0.95): {ratio(host, c, 'tallowcask-recycled', 'tallowcask', 'rps')}"
                  f"   (the no-session page: {ratio(host, c, 'none-recycled', 'none', 'rps')})")
            print(f"    req/s / the no-session page's:         {ratio(host, c, 'tallowcask', 'none', 'rps')}"
                  f"   (both recycled every 50: {ratio(host, c, 'tallowcask-recycled', 'none-recycled', 'rps')})")

    lost = list(csv.DictReader(open(f"{out}/lost.csv")))
    if lost:
        print("\nUpdates lost on one cookie, 8 clients x 100 visits (goal 0):")
        for host in hosts:
            print(f"  {host}: " + ", ".join(f"{r['handler']} {r['lost']}" for r in lost if r["host"] == host))

    once = defaultdict(list)
    for r in csv.DictReader(open(f"{out}/once.csv")):
        once[r["figure"]].append(float(r["value"]))
    if "tallowcask_store_resident_bytes" in once:
        mib = 1024 * 1024
        store = once["tallowcask_store_resident_bytes"][0]
        print(f"\nMemory, {int(once.get('redis_keys', [0])[0])} keys in redis, the same number of 1 KiB sessions in tallowcask:")
        print(f"  tallowcask's store in memory: {store / mib:.1f} MiB (file {once['tallowcask_store_file_bytes'][0] / mib:.1f} MiB;"
              f" filled in {once['tallowcask_fill_s'][0]:.1f} s)")
        if "redis_rss_bytes" in once:
            rss = once["redis_rss_bytes"][0]
            print(f"  redis-server's RSS: {rss / mib:.1f} MiB (empty: {once['redis_empty_rss_bytes'][0] / mib:.1f} MiB)")
            print(f"  tallowcask / redis-server (goal <= 1.2): {store / rss:.2f}")
    if "first_answer_ms_new-worker" in once:
        print("\nA visit with those sessions stored, ms (min / median / max of 40):")
        print(f"  a new worker's first answer (goal <= 2): {spread(once['first_answer_ms_new-worker'])}")
        print(f"  the same worker's answers:              {spread(once['first_answer_ms_same-worker'])}")
        if "first_answer_ms_new-worker-none" in once:
            print(f"  a new worker's first no-session page:   {spread(once['first_answer_ms_new-worker-none'])}")


if __name__ == "__main__":
    main(sys.argv[1])

#!/usr/bin/env bash
# Sessions in Redis served as operators serve them: Debian's php8.2-fpm (a pool of 8 workers per
# handler, started here on loopback with a config of its own) behind Debian's nginx, through
# bench/hosts/run.sh. Handlers, all with persistent connections and their lock settings at their
# defaults: tallowcask.redis (with and without tallowcask.redis_cache=1M), the redis extension's
# handler with redis.session.locking_enabled=1 and without, php-memcached's, and the pool's
# no-session page as the ceiling. wrk at 8 and 32 connections, every connection a visitor with its
# own cookie and a 1 KiB session, the handlers taking turns in every round; then the updates lost
# on one cookie shared by 8 clients x 100 visits. Writes the section "Over php-fpm behind nginx"
# of docs/redis-bench.md (bench/redis_sessions.sh writes the rest and keeps it) and
# docs/redis-bench-fpm.png.
#
#   bench/redis_fpm.sh [SECONDS [ROUNDS]]   (default 8 and 5)
#
# Needs what bench/hosts/run.sh needs for php-fpm (php8.2-fpm, nginx, wrk, the project's .deb),
# redis-server, memcached, php8.2-redis, php8.2-memcached and gnuplot.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-8}
rounds=${2:-5}
out=${TALLOWCASK_BENCH_OUT:-$root/docs}
runs=${TALLOWCASK_BENCH_RUNS:-$root/build/bench-redis-fpm}
handlers="none tallowcask-redis tallowcask-redis-cache phpredis-locking phpredis-persistent memcached-persistent"
# TALLOWCASK_BENCH_REUSE=1 writes the section and the chart again from the last run's figures.
if [ "${TALLOWCASK_BENCH_REUSE:-0}" != 1 ]; then
  ROUNDS=$rounds SECONDS_PER_RUN=$seconds HOSTS=fpm HANDLERS=$handlers ONCE=0 \
    bash "$root/bench/hosts/run.sh" "$runs" >"$runs.log" 2>&1 ||
    { tail -n 20 "$runs.log"; echo "tallowcask: bench: bench/hosts/run.sh failed; its log is $runs.log"; exit 1; }
else
  rounds=$(awk -F, 'NR > 1 && $1 > n { n = $1 } END { print n }' "$runs/results.csv" 2>/dev/null)
  seconds=$(cat "$runs.seconds" 2>/dev/null)
  [ -n "$rounds" ] && [ -n "$seconds" ] ||
    { echo "tallowcask: bench: no last run in $runs; run bench/redis_fpm.sh without TALLOWCASK_BENCH_REUSE"; exit 1; }
fi
echo "$seconds" >"$runs.seconds"
for h in $handlers; do
  grep -q "^[0-9]*,fpm,$h," "$runs/results.csv" ||
    { echo "tallowcask: bench: no figures for $h (see $runs.log: a missing package?)"; exit 1; }
done

section=$(python3 - "$runs" "$seconds" "$rounds" "$(nproc)" <<'PY'
import csv
import statistics
import sys

runs, seconds, rounds, cores = sys.argv[1:]
LABEL = {"none": "no session (the pool alone)", "tallowcask-redis": "tallowcask",
         "tallowcask-redis-cache": "tallowcask-cache", "phpredis-locking": "phpredis-locking",
         "phpredis-persistent": "phpredis", "memcached-persistent": "memcached"}
rows = [r for r in csv.DictReader(open(f"{runs}/results.csv")) if r["host"] == "fpm"]
fig = {}  # (handler, connections) -> {round: row}
for r in rows:
    fig.setdefault((r["handler"], int(r["connections"])), {})[int(r["round"])] = r


def num(r, k):
    return float(r[k]) if r.get(k) not in (None, "") else None


def spread(values, f="%.2f"):
    v = sorted(x for x in values if x is not None)
    if not v:
        return "–"
    return " / ".join(f % x for x in (v[0], statistics.median(v), v[-1]))


def ratios(a, b, c, k):
    """Ratios of handler a's figure to handler b's within each round."""
    out = []
    for rnd, ra in fig.get((a, c), {}).items():
        rb = fig.get((b, c), {}).get(rnd)
        if rb and num(ra, k) is not None and num(rb, k):
            out.append(num(ra, k) / num(rb, k))
    return out


print("## Over php-fpm behind nginx\n")
print(f"`bench/redis_fpm.sh {seconds} {rounds}` on {cores} cores (shared with other work): Debian's")
print("php8.2-fpm, a pool of 8 workers (pm = static) for every handler, behind Debian's nginx")
print("(bench/hosts/run.sh starts both on loopback with configs of their own), the same versions and")
print("handler settings as above. wrk with 8 and 32 connections, every connection a visitor with")
print(f"its own cookie and a 1 KiB session, {seconds} s a run; the handlers took turns in each of {rounds}")
print("rounds. Figures are min / median / max over the rounds; \"CPU ms a request\" is the user and")
print("system time of the pool's 8 workers over the run, \"store CPU\" that of redis-server or")
print("memcached (nginx not counted).\n")
print("| handler | connections | req/s | p99 ms | CPU ms a request | store CPU ms a request | failed |")
print("|---|---|---|---|---|---|---|")
for c in (8, 32):
    for h in LABEL:
        f = fig.get((h, c), {}).values()
        print(f"| {LABEL[h]} | {c} | {spread((num(r, 'requests_per_s') for r in f), '%.0f')} | "
              f"{spread(num(r, 'p99_ms') for r in f)} | {spread((num(r, 'cpu_ms_per_request') for r in f), '%.3f')} | "
              f"{spread((num(r, 'store_cpu_ms_per_request') for r in f), '%.3f')} | "
              f"{sum(int(r['failed'] or 0) for r in f)} |")
print("\nRatios taken within each round (min / median / max over the rounds):\n")
print("| connections | tallowcask's req/s ÷ phpredis-locking's (goal ≥ 1.5) | tallowcask-cache's | "
      "p99 ÷ phpredis-locking's (goal ≤ 1) | no-session page's req/s ÷ phpredis-locking's | "
      "tallowcask's req/s ÷ the no-session page's | CPU a request ÷ phpredis-locking's |")
print("|---|---|---|---|---|---|---|")
for c in (8, 32):
    print(f"| {c} | {spread(ratios('tallowcask-redis', 'phpredis-locking', c, 'requests_per_s'))} | "
          f"{spread(ratios('tallowcask-redis-cache', 'phpredis-locking', c, 'requests_per_s'))} | "
          f"{spread(ratios('tallowcask-redis', 'phpredis-locking', c, 'p99_ms'))} | "
          f"{spread(ratios('none', 'phpredis-locking', c, 'requests_per_s'))} | "
          f"{spread(ratios('tallowcask-redis', 'none', c, 'requests_per_s'))} | "
          f"{spread(ratios('tallowcask-redis', 'phpredis-locking', c, 'cpu_ms_per_request'))} |")


def median(values):
    return statistics.median(values) if values else float("nan")


def cpu(h, c, k="cpu_ms_per_request"):
    return median([x for x in (num(r, k) for r in fig.get((h, c), {}).values()) if x is not None])


print()
for c in (8, 32):
    got = median(ratios("tallowcask-redis", "phpredis-locking", c, "requests_per_s"))
    p99 = median(ratios("tallowcask-redis", "phpredis-locking", c, "p99_ms"))
    ceiling = median(ratios("none", "phpredis-locking", c, "requests_per_s"))
    share = median(ratios("tallowcask-redis", "none", c, "requests_per_s"))
    line = f"At {c} connections: req/s {got:.2f}× phpredis-locking's, "
    line += "the goal of 1.5× met" if got >= 1.5 else f"the goal of 1.5× missed by {(1.5 - got) / 1.5 * 100:.0f}%"
    line += f"; p99 {p99:.2f}× theirs, " + ("the goal met." if p99 <= 1 else "the goal missed.")
    if got < 1.5:
        # Time a request = what the page costs without a session + what the session adds: the
        # first weighs on both sides of the ratio and bounds it.
        line += (f" The pool alone answers {ceiling:.2f}× phpredis-locking's rate (no handler's ratio can"
                 f" pass that; with as many connections as workers each worker waits on one visitor's"
                 f" round trips, nginx and wrk in turn) and tallowcask"
                 f" {share:.2f}× the pool alone: its workers spend {cpu('tallowcask-redis', c):.3f} ms CPU a"
                 f" request against {cpu('none', c):.3f} ms for the page alone and"
                 f" {cpu('phpredis-locking', c):.3f} ms for phpredis-locking's, and Redis"
                 f" {cpu('tallowcask-redis', c, 'store_cpu_ms_per_request'):.3f} ms a request for tallowcask's"
                 f" against {cpu('phpredis-locking', c, 'store_cpu_ms_per_request'):.3f} ms for phpredis-locking's.")
    print(line)
lost = {r["handler"]: r["lost"] for r in csv.DictReader(open(f"{runs}/lost.csv")) if r["host"] == "fpm"}
print("\nUpdates lost on one cookie, 8 clients × 100 visits at once (the page's count after them "
      "against the visits): " + ", ".join(f"{LABEL[h]} {lost[h]}" for h in LABEL if h in lost) + ".\n")
print("![php-fpm](redis-bench-fpm.png)")
PY
) || exit 1

# The chart: median req/s with bars from min to max, per handler, at 8 and 32 connections.
label_of() {
  case $1 in
    none) echo no-session ;; tallowcask-redis) echo tallowcask ;; tallowcask-redis-cache) echo tallowcask-cache ;;
    phpredis-persistent) echo phpredis ;; memcached-persistent) echo memcached ;; *) echo "$1" ;;
  esac
}
for h in $handlers; do
  echo "$(label_of "$h") $(for c in 8 32; do
    awk -F, -v h="$h" -v c="$c" '$2 == "fpm" && $3 == h && $4 == c { print $5 }' "$runs/results.csv" |
      sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%s %s %s ", m, v[1], v[NR] }'
  done)"
done >"$runs/chart.dat"
gnuplot <<GP || exit 1
set terminal png size 1100,440
set output "$out/redis-bench-fpm.png"
set style data histograms
set style histogram errorbars gap 1 lw 1
set style fill solid 0.8 border -1
set ylabel "requests per second (median, bars min to max)"
set yrange [0:*]
set key top right
set xtics font ",9"
set title "Sessions through php-fpm (8 workers a pool) behind nginx, $rounds rounds of wrk $seconds s, own cookies, 1 KiB"
plot "$runs/chart.dat" using 2:3:4:xtic(1) title "8 connections", "" using 5:6:7 title "32 connections"
GP

doc=$out/redis-bench.md
if [ -f "$doc" ]; then
  sed '/^## Over php-fpm behind nginx$/,$d' "$doc" >"$runs/doc.head"
else
  : >"$runs/doc.head"
fi
{
  cat "$runs/doc.head"
  [ -s "$runs/doc.head" ] && [ -n "$(tail -n 1 "$runs/doc.head")" ] && echo
  echo "$section"
} >"$doc"
echo "$section"

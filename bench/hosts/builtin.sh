#!/usr/bin/env bash
# What the journal costs a request in PHP's built-in server: the session page (a 1 KiB session
# counted up on every visit, bench/hosts/session.php) beside the no-session page (plain.php) of
# the same server, with the journal on (tallowcask.save_path set, fsync=everysec), and the same
# session page on a server without a save_path (the store alone), each driven by wrk at 1 and 4
# connections, every connection a visitor with its own cookie. Rounds are interleaved (every
# page once per round, in turn), so that a change of the machine's load falls on all of them
# alike; the ratios are taken within each round. Not run by the suites.
#
#   bench/hosts/builtin.sh [OUTDIR]     (default build/bench-builtin)
#
# Environment: ROUNDS (default 5), SECONDS_PER_RUN (default 5), CONNECTIONS (default "1 4"),
# TALLOWCASK_SO (the extension; default: built with tools/build-php-ext.sh). Writes
# OUTDIR/results.csv (round, page, connections, req/s, CPU µs per request of the server's
# process) and OUTDIR/summary.txt: per connection count, min / median / max over the rounds of
# each page's req/s and CPU per request, and of their ratios to the no-session page of the
# same round (and of the journal's page to the store alone's).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/hosts/builtin-server/server_lib.sh" bench-builtin
out=${1:-$root/build/bench-builtin}
mkdir -p "$out"
out=$(cd "$out" && pwd)
rounds=${ROUNDS:-5} duration=${SECONDS_PER_RUN:-5}
connections=(${CONNECTIONS:-1 4})
for tool in wrk php curl; do
  command -v "$tool" >/dev/null || { echo "tallowcask: bench/hosts/builtin.sh needs $tool: install it (apt-get install $tool)" >&2; exit 1; }
done
so=${TALLOWCASK_SO:-$root/build/php-ext/tallowcask.so}
[ -f "$so" ] || so=$(bash "$root/tools/build-php-ext.sh" php-config "$root/build/php-ext" | tail -n 1)
[ -f "$so" ] || { echo "tallowcask: bench/hosts/builtin.sh: the extension did not build; see build/php-ext/build.log" >&2; exit 1; }

mkdir -p "$work/pages"
cp "$here/plain.php" "$here/session.php" "$work/pages/"
quiet=(-d display_errors=0 -d log_errors=0)
# The journal's server: the example's settings and a save_path (dump and journal in $work).
example_ini "$so"
start_php_server journal "$work/pages" plain.php php "${ini_args[@]}" "${quiet[@]}" || exit 1
# The store alone: the same settings without a save_path.
memory_args=()
for ((i = 0; i < ${#ini_args[@]}; i++)); do
  if [ "${ini_args[i]}" = -d ] && [[ ${ini_args[i + 1]:-} == tallowcask.save_path=* ]]; then
    ((i++))
  else
    memory_args+=("${ini_args[i]}")
  fi
done
start_php_server memory "$work/pages" plain.php php "${memory_args[@]}" "${quiet[@]}" || exit 1
[ "$(curl -s -m 10 "http://127.0.0.1:$journal_port/session.php")" = 1 ] ||
  { echo "tallowcask: bench/hosts/builtin.sh: the session page does not count; see $work/journal.err" >&2; exit 1; }

# page name -> URL, and the server process that answers it
declare -A url=(
  [none]="http://127.0.0.1:$journal_port/plain.php"
  [journal]="http://127.0.0.1:$journal_port/session.php"
  [memory]="http://127.0.0.1:$memory_port/session.php"
) server=([none]=$journal_pid [journal]=$journal_pid [memory]=$memory_pid)
pages=(none journal memory)
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system of a process

echo "round,page,connections,requests_per_s,cpu_us_per_request" >"$out/results.csv"
for ((round = 1; round <= rounds; round++)); do
  for c in "${connections[@]}"; do
    for p in "${pages[@]}"; do
      before=$(cpu_ticks "${server[$p]}")
      report=$(wrk -t "$c" -c "$c" -d "${duration}s" --timeout 10s -s "$here/own_cookie.lua" "${url[$p]}")
      after=$(cpu_ticks "${server[$p]}")
      rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")
      cpu=$(awk -v t=$((after - before)) -v hz="$hz" '/requests in/ {n = $1}
        END {printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}' <<<"$report")
      echo "$round,$p,$c,${rps:-0},$cpu" | tee -a "$out/results.csv"
    done
  done
done

# min / median / max of a column of numbers
spread() { sort -g | awk '{v[NR] = $1} END {printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR]}'; }
column() {  # column PAGE CONNECTIONS FIELD: that field of each round
  awk -F, -v p="$1" -v c="$2" -v f="$3" '$2 == p && $3 == c {print $f}' "$out/results.csv"
}
ratio() {  # ratio PAGE CONNECTIONS FIELD [BASE]: that field over BASE's (none), round by round
  awk -F, -v p="$1" -v c="$2" -v f="$3" -v b="${4:-none}" '$3 == c && $2 == b {base[$1] = $f}
    $3 == c && $2 == p {mine[$1] = $f}
    END {for (r in mine) if (base[r] > 0) printf "%.3f\n", mine[r] / base[r]}' "$out/results.csv"
}
{
  echo "PHP's built-in server, wrk with own cookies, $rounds rounds of $duration s, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "min / median / max over the rounds; ratios to the no-session page of the same round"
  for c in "${connections[@]}"; do
    for p in "${pages[@]}"; do
      printf '  %d conn. %-8s req/s %s  CPU µs/request %s' "$c" "$p" \
        "$(column "$p" "$c" 4 | awk '{printf "%.0f\n", $1}' | spread)" "$(column "$p" "$c" 5 | spread)"
      [ "$p" = none ] || printf '  | req/s x none %s  CPU x none %s' \
        "$(ratio "$p" "$c" 4 | spread)" "$(ratio "$p" "$c" 5 | spread)"
      echo
    done
    printf '  %d conn. the journal alone: req/s journal x memory %s  CPU %s\n' "$c" \
      "$(ratio journal "$c" 4 memory | spread)" "$(ratio journal "$c" 5 memory | spread)"
  done
} | tee "$out/summary.txt"
stop_php_servers INT "$journal_pid" "$memory_pid" >/dev/null

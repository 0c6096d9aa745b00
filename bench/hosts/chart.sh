#!/usr/bin/env bash
# Draws OUTDIR/hosts.png from OUTDIR/results.csv of bench/hosts/run.sh: per host, the median
# req/s and p99 of every handler at 8 and 32 connections (the recycled pools are left out: their
# figures are the hosts' own spawn rates, in summary.txt as ratios).
#
#   bench/hosts/chart.sh OUTDIR
out=${1:?usage: bench/hosts/chart.sh OUTDIR}
csv=$out/results.csv
[ -f "$csv" ] || { echo "tallowcask: bench hosts: no $csv; run bench/hosts/run.sh first"; exit 1; }
data=$(mktemp -d "${TMPDIR:-/tmp}/tallowcask-chart.XXXXXX")
trap 'rm -rf "$data"' EXIT
mapfile -t hosts < <(awk -F, 'NR > 1 && !seen[$2]++ {print $2}' "$csv")
mapfile -t handlers < <(awk -F, 'NR > 1 && $3 !~ /-recycled$/ && !seen[$3]++ {print $3}' "$csv")
rounds=$(awk -F, 'NR > 1 && $1 > n {n = $1} END {print n}' "$csv")
median() {  # median HOST HANDLER CONNECTIONS COLUMN
  awk -F, -v host="$1" -v h="$2" -v c="$3" -v k="$4" '$2 == host && $3 == h && $4 == c {print $k}' "$csv" |
    sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
plots=''
for host in "${hosts[@]}"; do
  for c in 8 32; do
    for h in "${handlers[@]}"; do
      echo "$h $(median "$host" "$h" "$c" 5) $(median "$host" "$h" "$c" 6)"
    done >"$data/median-$host-$c.dat"
  done
  plots+="set title \"$host: requests per second\"
plot \"$data/median-$host-8.dat\" using 2:xtic(1) title \"8 connections\", \"$data/median-$host-32.dat\" using 2 title \"32 connections\"
set title \"$host: p99 latency (ms)\"
plot \"$data/median-$host-8.dat\" using 3:xtic(1) title \"8 connections\", \"$data/median-$host-32.dat\" using 3 title \"32 connections\"
"
done
gnuplot <<PLOT
set terminal pngcairo size 1200,$((450 * ${#hosts[@]})) noenhanced
set output "$out/hosts.png"
set multiplot layout ${#hosts[@]},2 title "php-fpm (8 workers, nginx) and Apache prefork (8 children), wrk, own cookies, 1 KiB sessions: medians of $rounds rounds"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set xtics rotate by -30
set key below
set yrange [0:*]
$plots
unset multiplot
PLOT

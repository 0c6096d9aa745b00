# Each request's session cycle while 100,000 sessions expire, from the data reclaim_bench writes
# (bench/reclaim.sh passes it in as `data`, and the PNG's path as `png`): expiry left to gc, the
# reclaimer's thread, and the reads' own steps. Requests 1,000 on see the sessions expired.
set terminal pngcairo size 1100,460 font ",10"
set output png
set title "µs per session cycle, 2,000 requests paced over 4 s while 100,000 sessions of 1 KiB expire (store level, one run)"
set xlabel "request"
set ylabel "µs"
set logscale y 10
set yrange [1:*]
set key top left
set grid
plot data using 1:4 with points pt 7 ps 0.4 lc rgb "#d62728" title "reclaimed by the reads' steps (PHP's command line)", \
     data using 1:3 with points pt 7 ps 0.4 lc rgb "#1f77b4" title "reclaimed by the thread (servers)", \
     data using 1:2 with points pt 7 ps 0.3 lc rgb "#7f7f7f" title "expiry left to gc"

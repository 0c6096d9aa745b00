# The shared store with threads and with processes beside the in-process store and TBB, from the
# data shared_store_bench writes to TALLOWCASK_BENCH_DATA (bench/run.sh passes it in as `data`,
# and the PNG's path as `png`): medians, with bars from the minimum to the maximum.
set terminal pngcairo size 1100,460 font ",10" noenhanced
set output png
set multiplot layout 1,2 title "M ops/s, 1 KiB values, 100,000 hex ids (median, min-max; one run)"
set xlabel "threads, or processes"
set ylabel "M ops/s"
set logscale x 2
set logscale y 2
set key top left
set grid
set bars small
do for [mix=0:1] {
  set title (mix == 0 ? "10% writes" : "90% writes")
  plot data index mix using 2:3:4:5 with yerrorlines lw 2 title "SessionStore (threads)", \
       data index mix using 2:6:7:8 with yerrorlines title "tbb::concurrent_hash_map (threads)", \
       data index mix using 2:9:10:11 with yerrorlines lw 2 title "SharedStore (threads)", \
       data index mix using 2:12:13:14 with yerrorlines dt 2 lw 2 title "SharedStore (forked processes)"
}
unset multiplot

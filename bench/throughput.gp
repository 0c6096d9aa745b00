# The store against its baselines across thread counts, from the data store_bench writes to
# TALLOWCASK_BENCH_DATA (bench/run.sh passes it in as `data`, and the PNG's path as `png`).
set terminal pngcairo size 1100,460 font ",10" noenhanced  # names keep their underscores
set output png
set multiplot layout 1,2 title "M ops/s, 1 KiB values, 100,000 hex ids (medians of one run)"
set xlabel "threads"
set ylabel "M ops/s"
set logscale y 2
set key top left
set grid
do for [mix=0:1] {
  set title (mix == 0 ? "10% writes" : "90% writes")
  plot data index mix using 2:3 with linespoints lw 2 title "store", \
       data index mix using 2:5 with linespoints title "tbb::concurrent_hash_map", \
       data index mix using 2:4 with linespoints title "mutex + unordered_map", \
       data index mix using 2:6 with linespoints dt 2 title "copy-out floor"
}
unset multiplot

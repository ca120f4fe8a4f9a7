# SPDX-License-Identifier: Apache-2.0
# SVG charts of one benchmark run. scripts/bench splits the programs' CSV files into one data
# file per series in `data` and runs: gnuplot -e "data='DIR'; out='DIR'" bench/charts.gp
set terminal svg size 1200,480 dynamic enhanced font "sans,12" background rgb "white"
set datafile separator whitespace
set grid ytics mytics lc rgb "#dddddd"
set key below
set border 3
set tics nomirror
# A series without its data file (a peer not installed) is skipped with a warning.

receivers = "limit limit2 limit-blocking callback polling libzmq nng"
titles = "'limit (1 thread)' 'limit, 2 threads' 'old limit (blocking recv)' 'library, callback' 'library, polling' 'libzmq' 'nng'"
title_of(i) = word(titles, i)

# ---- throughput by payload size ----------------------------------------------------------------
set output out . "/throughput.svg"
set multiplot layout 1,2 title "Throughput on loopback (median of the runs)"
set logscale y
set ylabel "messages per second"
set format y "%.0s%c"
set xrange [-0.3:2.3]
set xtics ("0 B" 0, "100 B" 1, "1000 B" 2)
do for [e in "1 3"] {
  set title e . " endpoint" . (e eq "1" ? "" : "s")
  plot for [i = 1:words(receivers)] data . "/tp-" . e . "-" . word(receivers, i) . ".dat" \
    using 1:2 with linespoints lw 2 pt 7 title title_of(i)
}
unset multiplot
unset logscale y
unset xrange
set xtics autofreq
set format y "%g"

# ---- latency percentiles -------------------------------------------------------------------------
set output out . "/latency.svg"
set title "One-way latency, 100-byte messages at a steady rate (µs, log scale)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set logscale y
set yrange [1:*]
set ylabel "µs"
set xtics rotate by -30 left
plot data . "/latency.dat" using 2:xtic(1) title "p50", \
     "" using 3 title "p99", \
     "" using 4 title "p99.9"
unset logscale y
set yrange [*:*]
set xtics norotate
set style data lines

# ---- CPU per message against rate ---------------------------------------------------------------
set output out . "/cpu.svg"
set multiplot layout 1,2 title "CPU of the receiving process against the rate (per endpoint)"
set logscale xy
set format x "%.0s%c"
set xlabel "messages per second per endpoint"
cpu_receivers = "plain callback polling"
cpu_titles = "'plain (1 thread)' 'library, callback' 'library, polling'"
set title "CPU seconds per million messages"
set ylabel "CPU s per M messages"
plot for [i = 1:3] data . "/cpu-1-" . word(cpu_receivers, i) . ".dat" \
       using 1:2 with linespoints lw 2 pt 7 dt 1 lc i title (word(cpu_titles, i) . ", 1 ep"), \
     for [i = 1:3] data . "/cpu-3-" . word(cpu_receivers, i) . ".dat" \
       using 1:2 with linespoints lw 2 pt 6 dt 2 lc i title (word(cpu_titles, i) . ", 3 ep")
set title "share of one core"
set ylabel "CPU % of a core"
plot for [i = 1:3] data . "/cpu-1-" . word(cpu_receivers, i) . ".dat" \
       using 1:3 with linespoints lw 2 pt 7 dt 1 lc i title (word(cpu_titles, i) . ", 1 ep"), \
     for [i = 1:3] data . "/cpu-3-" . word(cpu_receivers, i) . ".dat" \
       using 1:3 with linespoints lw 2 pt 6 dt 2 lc i title (word(cpu_titles, i) . ", 3 ep")
unset multiplot

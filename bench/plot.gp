# Throughput of the ideal client and the library over block size, plain and
# TLS side by side, from the CSV that revoro-bench writes (cases without
# NOTYETs or tracing). A second CSV, if given as `compare`, adds that run's
# library figures dashed, labelled with `compare_label`: before and after a
# change in one picture.
#   gnuplot -e "csv='bench-throughput.csv'; out='bench/throughput.png'" bench/plot.gp
#   gnuplot -e "csv='new.csv'; compare='old.csv'; compare_label='before'; out='x.png'" bench/plot.gp
if (!exists("csv")) csv = 'bench-throughput.csv'
if (!exists("out")) out = 'throughput.png'
if (!exists("compare")) compare = ''
if (!exists("compare_label")) compare_label = 'earlier run'

set datafile separator ','
set terminal pngcairo size 1200,560 font 'sans,10'
set output out

# Columns: 2 transport, 3 block_bytes, 6 notyets, 7 tracing, 8 ideal,
# 9 ND_Read, 10 split (MiB/s, medians).
pick(t) = (strcol(2) eq t && column(6) == 0 && column(7) == 0)
kib = 1024.0

set logscale x 2
set xtics ('4' 4, '32' 32, '256' 256, '1024' 1024)
set xrange [3:1400]
set yrange [0:*]
set xlabel 'block size (KiB)'
set ylabel 'MiB/s (median)'
set key top left
set grid ytics

set multiplot layout 1,2 title 'RevOro against an ideal client of the same protocol, loopback device'
do for [t in "plain tls"] {
  set title (t eq "tls" ? 'TLS 1.3 (AES-256-GCM)' : 'plain TCP')
  if (compare ne '') {
    plot \
      csv every ::1 using ($3/kib):(pick(t) ? $8 : 1/0)  with linespoints lw 2 pt 7 lc rgb '#1f77b4' title 'ideal client', \
      csv every ::1 using ($3/kib):(pick(t) ? $9 : 1/0)  with linespoints lw 2 pt 5 lc rgb '#ff7f0e' title 'ND\_Read', \
      csv every ::1 using ($3/kib):(pick(t) ? $10 : 1/0) with linespoints lw 2 pt 9 lc rgb '#2ca02c' title 'split pair', \
      compare every ::1 using ($3/kib):(pick(t) ? $9 : 1/0)  with linespoints lw 2 dt 2 pt 4 lc rgb '#ff7f0e' title 'ND\_Read, '.compare_label, \
      compare every ::1 using ($3/kib):(pick(t) ? $10 : 1/0) with linespoints lw 2 dt 2 pt 8 lc rgb '#2ca02c' title 'split pair, '.compare_label
  } else {
    plot \
      csv every ::1 using ($3/kib):(pick(t) ? $8 : 1/0)  with linespoints lw 2 pt 7 lc rgb '#1f77b4' title 'ideal client', \
      csv every ::1 using ($3/kib):(pick(t) ? $9 : 1/0)  with linespoints lw 2 pt 5 lc rgb '#ff7f0e' title 'ND\_Read', \
      csv every ::1 using ($3/kib):(pick(t) ? $10 : 1/0) with linespoints lw 2 pt 9 lc rgb '#2ca02c' title 'split pair'
  }
}
unset multiplot

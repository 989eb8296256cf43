# Throughput of the ideal client and the library over block size (top), and
# the library's time over the ideal client's, with the lowest and highest
# round beside the median (bottom); plain and TLS side by side. Drawn from
# the CSV that revoro-bench writes (cases without NOTYETs or tracing), whose
# first line (a comment) is the caption: machine, cores, date, rounds. A
# second CSV, given as `compare`, adds that run's library figures dashed,
# labelled with `compare_label`: before and after a change in one picture.
#   gnuplot -e "csv='bench-throughput.csv'; out='bench/throughput.png'" bench/plot.gp
#   gnuplot -e "csv='new.csv'; compare='old.csv'; compare_label='before'; out='x.png'" bench/plot.gp
if (!exists("csv")) csv = 'bench-throughput.csv'
if (!exists("out")) out = 'throughput.png'
if (!exists("compare")) compare = ''
if (!exists("compare_label")) compare_label = 'earlier run'

caption = system(sprintf("sed -n '1s/^# //p' '%s'", csv))

set datafile separator ','
set terminal pngcairo size 1200,900 font 'sans,10'
set output out

# Columns: 2 transport, 3 block_bytes, 6 notyets, 7 tracing, 8 ideal,
# 9 ND_Read, 10 split (MiB/s, medians), 11 ND_Read and 12 split time ratio
# (medians), 24/25 ND_Read and 26/27 split ratio lowest/highest round.
pick(t) = (strcol(2) eq t && column(6) == 0 && column(7) == 0)
kib = 1024.0
# The two ratio series sit a little apart so their ranges do not overlap.
left(x) = x / kib * 0.93
right(x) = x / kib / 0.93

set logscale x 2
set xtics ('4' 4, '32' 32, '256' 256, '1024' 1024)
set xrange [3:1400]
set xlabel 'block size (KiB)'
set grid ytics

# noenhanced: a CPU's name may hold '@', '_' or '^', which enhanced text
# would take for markup.
set multiplot layout 2,2 title "RevOro against an ideal client of the same protocol, loopback device\n".caption noenhanced
do for [t in "plain tls"] {
  set title (t eq "tls" ? 'TLS 1.3 (AES-256-GCM): throughput' : 'plain TCP: throughput')
  set ylabel 'MiB/s (median)'
  set yrange [0:*]
  set format y '%g'
  set key top left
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
do for [t in "plain tls"] {
  set title (t eq "tls" ? 'TLS: time library / ideal' : 'plain TCP: time library / ideal')
  set ylabel 'time ratio (median; bars: lowest to highest round)'
  # The other rows' bars are undefined too, or their range (tracing's
  # 2.5 and more) would set the scale and hide the few-percent gaps. A
  # round that a busy machine slowed may not stretch it past 0.5 to 2.
  set yrange [0.5<*:*<2]
  set format y '%.2f'
  set key top right
  if (compare ne '') {
    plot \
      1 with lines lw 1 dt 3 lc rgb '#1f77b4' title 'ideal client = 1', \
      1.10 with lines lw 1 dt 2 lc rgb '#888888' title 'target from 32 KiB: 1.10', \
      csv every ::1 using (left($3)):(pick(t) ? $11 : 1/0):(pick(t) ? $24 : 1/0):(pick(t) ? $25 : 1/0) with yerrorlines lw 2 pt 5 lc rgb '#ff7f0e' title 'ND\_Read', \
      csv every ::1 using (right($3)):(pick(t) ? $12 : 1/0):(pick(t) ? $26 : 1/0):(pick(t) ? $27 : 1/0) with yerrorlines lw 2 pt 9 lc rgb '#2ca02c' title 'split pair', \
      compare every ::1 using (left($3)):(pick(t) ? $11 : 1/0) with linespoints lw 2 dt 2 pt 4 lc rgb '#ff7f0e' title 'ND\_Read, '.compare_label, \
      compare every ::1 using (right($3)):(pick(t) ? $12 : 1/0) with linespoints lw 2 dt 2 pt 8 lc rgb '#2ca02c' title 'split pair, '.compare_label
  } else {
    plot \
      1 with lines lw 1 dt 3 lc rgb '#1f77b4' title 'ideal client = 1', \
      1.10 with lines lw 1 dt 2 lc rgb '#888888' title 'target from 32 KiB: 1.10', \
      csv every ::1 using (left($3)):(pick(t) ? $11 : 1/0):(pick(t) ? $24 : 1/0):(pick(t) ? $25 : 1/0) with yerrorlines lw 2 pt 5 lc rgb '#ff7f0e' title 'ND\_Read', \
      csv every ::1 using (right($3)):(pick(t) ? $12 : 1/0):(pick(t) ? $26 : 1/0):(pick(t) ? $27 : 1/0) with yerrorlines lw 2 pt 9 lc rgb '#2ca02c' title 'split pair'
  }
}
unset multiplot

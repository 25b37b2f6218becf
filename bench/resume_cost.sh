#!/usr/bin/env bash
# What --resume costs over a plain run of the same build: processor time (user and system, all
# threads), the two alternated run by run, medians. The output folder is on a memory file system
# (OUT, /dev/shm by default), where the final sync costs next to nothing, so that what is
# measured is the run's own work: the journal's records, the hashes of what is written, the state.
#
#   bash bench/resume_cost.sh build/vorpalog        # RUNS=9 by default
#
# The 10,000-task shape, step by step (this machine is shared: its processor times move by
# several percent from one round to the next, more than most steps save, so the instructions
# that callgrind counts are the figure to go by; both counted from the same build, as a change
# of the journal's code moves the plain run's count too). Overhead: instructions of --resume
# less those of the plain run. Journal writes: the write calls --resume makes beyond the plain
# run's (strace -c -f). Ratio: processor time, --resume over plain, medians of 9 runs of every
# build alternated.
#
#   step                                        plain    --resume  overhead  journal   ratio
#                                               (M instructions)             writes
#   before                                      1153     1635      482       12230     1.016
#   the sampled hash passes over a piece        1099     1574      476                 1.046
#   a record's words gathered on the stack      1098     1531      433                 1.099
#   ranges compared as numbers, words once      1077     1476      400                 1.106
#   a write-out's ranges, a group's text kept   1087     1451      364                 1.105
#   numbers a byte at a time, a range at once   1087     1406      319                 1.030
#   first write-outs recorded ahead             1087     1408      321       2263      1.022
#   2 KiB of buffers a file, not 512            913      1087      175       1173      1.031
#
# This script, RUNS=9, before and after: 20 tasks 1.077 and 1.016, 200 tasks 1.020 and 1.030,
# 10k tasks 1.090 and 1.027, long lines 1.023 and 1.025. Another round of the 10k shape, the
# two builds alternated 11 times: 1.025 and 1.022. What is left of the cost is mostly the
# system's: the plain run's flock, fstat and writev for each write-out are the same for both.
# Fewer, larger write-outs for thousands of files cut both: the plain run's processor time on the
# 10k shape went from 1.17 to 0.85 s (medians of 11, the builds alternated), and this script then
# gave 20 tasks 1.019, 200 tasks 0.981, 10k tasks 1.031, long lines 1.008.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "$1")
runs=${RUNS:-9}
build=$PWD/build-bench
data=$PWD/bench/data
out=${OUT:-/dev/shm}/vorpalog-resume-cost
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORPALOG_TESTS=OFF -DVORPALOG_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target gen_log time_cmd >/dev/null
mkdir -p "$data"
generate() {  # name, then gen_log options
  if [ ! -s "$data/$1" ]; then "$build/bench/gen_log" "${@:2}" >"$data/$1.part" && mv "$data/$1.part" "$data/$1"; fi
}
size=$((200 << 20))
generate rc-20 --size $size --tasks 20 --seed 1
generate rc-200 --size $size --tasks 200 --seed 2
generate rc-10k --size $size --tasks 10000 --seed 8
generate rc-long --size $((40 << 20)) --tasks 20 --long-lines 0.01 --long-min 300000 \
  --long-max 3000000 --seed 11
cases=("rc-20|" "rc-200|200 200" "rc-10k|5000 5000" "rc-long|")

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
printf '%-8s %10s %10s %8s\n' log "plain cpu" "resume cpu" ratio
for entry in "${cases[@]}"; do
  IFS='|' read -r log args <<<"$entry"
  declare -A cpu=()
  for ((run = 1; run <= runs; run++)); do
    for side in plain resume; do
      flag="" && [ $side = resume ] && flag="--resume"
      rm -rf "$out" && mkdir -p "$out"
      read -r _ _ processor < <(cd "$out" && "$build/bench/time_cmd" "$tool $flag $data/$log $args")
      cpu[$side]+="$processor "
    done
  done
  p=$(median <<<"${cpu[plain]}") && r=$(median <<<"${cpu[resume]}")
  printf '%-8s %10s %10s %8s\n' "$log" "$p" "$r" "$(awk -v a="$r" -v b="$p" 'BEGIN {printf "%.3f", a / b}')"
done
rm -rf "$out"

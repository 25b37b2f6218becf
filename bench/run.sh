#!/usr/bin/env bash
# Times vorpalog against cp of the same log and an awk one-liner that splits it by id, in one
# run, alternating the commands, and prints medians, ratios and peak memory; then runs the
# micro-benchmarks. Logs are generated once into bench/data and reused.
#
#   bash bench/run.sh            # RUNS=5 by default
#   RUNS=9 bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${RUNS:-5}
build=$root/build-bench
data=$root/bench/data

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORPALOG_TESTS=OFF -DVORPALOG_BENCH=ON >/dev/null
cmake --build "$build" -j --target vorpalog gen_log time_cmd micro_bench >/dev/null
vorpalog=$build/vorpalog

mkdir -p "$data"
generate() {  # name, then gen_log options
  local name=$1
  shift
  if [ ! -s "$data/$name" ]; then
    echo "generating $name" >&2
    "$build/bench/gen_log" "$@" >"$data/$name.part"
    mv "$data/$name.part" "$data/$name"
  fi
}
generate log-200m-20 --size $((200 << 20)) --tasks 20 --seed 1
generate log-200m-200 --size $((200 << 20)) --tasks 200 --seed 2
generate log-1g-20 --size $((1 << 30)) --tasks 20 --seed 3

awks=(mawk)
command -v gawk >/dev/null && awks+=(gawk)
split_by_id="-F'[][]' '{print > (\"o\" \$2 \".log\")}'"

# Each case: a label, then commands run in $data/out, which is emptied before every run.
declare -a labels commands
add() {
  labels+=("$1")
  commands+=("$2")
}
add "200M-20 cp" "cp ../log-200m-20 copy"
add "200M-20 file" "$vorpalog ../log-200m-20"
add "200M-20 pipe" "cat ../log-200m-20 | $vorpalog NONE"
for awk in "${awks[@]}"; do
  add "200M-20 $awk" "$awk $split_by_id ../log-200m-20"
done
add "200M-200 file" "$vorpalog ../log-200m-200 200 200"
add "200M-20 max" "$vorpalog ../log-200m-20 2147483647 2147483647"
add "1G-20 cp" "cp ../log-1g-20 copy"
add "1G-20 file" "$vorpalog ../log-1g-20"

declare -A times rss
for ((run = 1; run <= runs; run++)); do
  echo "run $run of $runs" >&2
  for i in "${!labels[@]}"; do
    rm -rf "$data/out" && mkdir "$data/out" && sync
    read -r seconds kib < <(cd "$data/out" && "$build/bench/time_cmd" "${commands[$i]}")
    times[$i]+="$seconds "
    if [ "${rss[$i]:-0}" -lt "$kib" ]; then rss[$i]=$kib; fi
  done
done
rm -rf "$data/out"

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
declare -A med
for i in "${!labels[@]}"; do med[${labels[$i]}]=$(median <<<"${times[$i]}"); done
ratio() { awk -v a="${med[$1]}" -v b="${med[$2]}" 'BEGIN {printf "%.2f", a / b}'; }

echo
echo "$(date -u +%F), $(nproc) cores, $runs runs each, medians"
printf '%-16s %10s %12s\n' case seconds "peak RSS MiB"
for i in "${!labels[@]}"; do
  printf '%-16s %10s %12.1f\n' "${labels[$i]}" "${med[${labels[$i]}]}" "$(awk -v k="${rss[$i]}" 'BEGIN {print k / 1024}')"
done
echo
echo "file / cp (200M):        $(ratio '200M-20 file' '200M-20 cp')"
for awk in "${awks[@]}"; do
  echo "$awk / file:            $(ratio "200M-20 $awk" '200M-20 file')"
done
echo "pipe / file:             $(ratio '200M-20 pipe' '200M-20 file')"
echo "200 tasks / 20 tasks:    $(ratio '200M-200 file' '200M-20 file')"
echo "max slots / 20 tasks:    $(ratio '200M-20 max' '200M-20 file')"
echo "1G / 200M:               $(ratio '1G-20 file' '200M-20 file')"
echo "1G file / 1G cp:         $(ratio '1G-20 file' '1G-20 cp')"

echo
"$build/bench/micro_bench" --benchmark_min_time=0.2

#!/usr/bin/env bash
# Times vorpalog against cp of the same log and an awk one-liner that splits it by id, on logs of
# several shapes, in one run, alternating the commands, and prints medians, ratios and peak
# memory; then runs the micro-benchmarks. Logs are generated once into bench/data and reused.
#
#   bash bench/run.sh            # RUNS=5 by default, a few minutes
#   RUNS=9 bash bench/run.sh
#   HEAVY=1 bash bench/run.sh    # also a 1 GiB log over 100,000 tasks (about a minute a run)
#   VORPALOG=OTHER/vorpalog bash bench/run.sh   # another build of the tool, against this floor
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${RUNS:-5}
heavy=${HEAVY:-0}
build=$root/build-bench
data=$root/bench/data

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORPALOG_TESTS=OFF -DVORPALOG_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target vorpalog gen_log time_cmd bare_split micro_bench >/dev/null
vorpalog=$(realpath "${VORPALOG:-$build/vorpalog}")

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
mib200=$((200 << 20))
# The bench's first log: CR LF lines of 53 to 120 bytes, every one from a registered task.
generate log-200m-20 --size $mib200 --tasks 20 --seed 1
generate log-200m-200 --size $mib200 --tasks 200 --seed 2
generate log-1g-20 --size $((1 << 30)) --tasks 20 --seed 3
# A third of the lines from ids no task holds, registrations at random.
generate log-200m-main --size $mib200 --tasks 20 --unclaimed 0.333 --registrations 0.003 --seed 4
generate log-200m-short --size $mib200 --tasks 20 --min-line 24 --max-line 60 --seed 5
# A mailer's day: LF, 8 clients and 8 servers registered anew for each call of about 200 lines,
# the main task's lines, phrases in mixed case, one line in 2,000 of 2 to 6 KB.
generate log-200m-day --size $mib200 --tasks 16 --lf --registrations 0.005 --unclaimed 0.15 \
  --mixed-case --long-lines 0.0005 --long-min 2048 --long-max 6144 --seed 6
# A system log: LF, most lines from process ids no task holds, registrations spliced in.
generate log-200m-syslog --size $mib200 --tasks 20 --syslog --lf --unclaimed 0.8 \
  --registrations 0.003 --seed 7
generate log-200m-10k --size $mib200 --tasks 10000 --seed 8
# No build was tuned on it: 50 tasks, LF lines of 150 to 600 bytes.
generate log-200m-50-wide --size $mib200 --tasks 50 --lf --min-line 150 --max-line 600 --seed 12
generate log-200m-100k --size $mib200 --tasks 100000 --seed 9
if [ "$heavy" = 1 ]; then generate log-1g-100k --size $((1 << 30)) --tasks 100000 --seed 10; fi

awk_split="-F'[][]' '{print > (\"o\" \$2 \".log\")}'"

# Each case: a label, then commands run in $data/out, which is emptied before every run.
declare -a labels commands
add() {
  labels+=("$1")
  commands+=("$2")
}
# shape label, log, the tool's arguments after the log, the files a split by task writes (the
# tasks and the main log), which the bare splitter writes as well
shapes=(
  "20|log-200m-20||21"
  "main|log-200m-main||21"
  "short|log-200m-short||21"
  "day|log-200m-day||17"
  "syslog|log-200m-syslog||21"
  "200|log-200m-200|200 200|201"
  "50wide|log-200m-50-wide||51"
)
for shape in "${shapes[@]}"; do
  IFS='|' read -r name log args files <<<"$shape"
  add "$name cp" "cp ../$log copy"
  add "$name bare" "$build/bench/bare_split ../$log $files"
  add "$name file" "$vorpalog ../$log $args"
  add "$name pipe" "cat ../$log | $vorpalog NONE $args"
  add "$name mawk" "mawk $awk_split ../$log"
done
command -v gawk >/dev/null && add "20 gawk" "gawk $awk_split ../log-200m-20"
# A first run with --resume: the same work, its files synced and its state saved at the end.
add "20 resume" "$vorpalog --resume ../log-200m-20"
add "20 max" "$vorpalog ../log-200m-20 2147483647 2147483647"
add "10k file" "$vorpalog ../log-200m-10k 5000 5000"
add "100k file" "$vorpalog ../log-200m-100k 50000 50000"
add "1G cp" "cp ../log-1g-20 copy"
add "1G file" "$vorpalog ../log-1g-20"
if [ "$heavy" = 1 ]; then add "1G-100k file" "$vorpalog ../log-1g-100k 200000 200000"; fi

declare -A times rss cpus
for ((run = 1; run <= runs; run++)); do
  echo "run $run of $runs" >&2
  for i in "${!labels[@]}"; do
    rm -rf "$data/out" && mkdir "$data/out" && sync
    read -r seconds kib cpu < <(cd "$data/out" && "$build/bench/time_cmd" "${commands[$i]}")
    times[$i]+="$seconds "
    cpus[$i]+="$cpu "
    if [ "${rss[$i]:-0}" -lt "$kib" ]; then rss[$i]=$kib; fi
  done
done
rm -rf "$data/out"

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
declare -A med mib cpu
for i in "${!labels[@]}"; do
  med[${labels[$i]}]=$(median <<<"${times[$i]}")
  cpu[${labels[$i]}]=$(median <<<"${cpus[$i]}")
  mib[${labels[$i]}]=$(awk -v k="${rss[$i]}" 'BEGIN {printf "%.1f", k / 1024}')
done
ratio() { awk -v a="${med[$1]}" -v b="${med[$2]}" 'BEGIN {printf "%.2f", a / b}'; }
# The least file/cp the cores could give: the run's processor time, summed over its threads,
# spread over every core without a moment lost.
floor() {
  awk -v c="${cpu[$1]}" -v n="$(nproc)" -v b="${med[$2]}" 'BEGIN {printf "%.2f", c / n / b}'
}

echo
echo "$(date -u +%F), $(nproc) cores, $runs runs each, medians"
printf '%-14s %10s %12s %10s\n' case seconds "peak RSS MiB" "CPU s"
for i in "${!labels[@]}"; do
  l=${labels[$i]}
  printf '%-14s %10s %12s %10s\n' "$l" "${med[$l]}" "${mib[$l]}" "${cpu[$l]}"
done
echo
# Against the bare splitter, which applies none of the rules: processor time and wall time.
cpu_ratio() { awk -v a="${cpu[$1]}" -v b="${cpu[$2]}" 'BEGIN {printf "%.2f", a / b}'; }
printf '%-8s %9s %10s %11s %11s %9s %9s %9s\n' shape "file/cp" "floor/cp" "mawk/file" "pipe/file" \
  "RSS MiB" "cpu/bare" "wall/bare"
for shape in "${shapes[@]}"; do
  IFS='|' read -r name _ _ _ <<<"$shape"
  printf '%-8s %9s %10s %11s %11s %9s %9s %9s\n' "$name" "$(ratio "$name file" "$name cp")" \
    "$(floor "$name file" "$name cp")" "$(ratio "$name mawk" "$name file")" \
    "$(ratio "$name pipe" "$name file")" "${mib[$name file]}" \
    "$(cpu_ratio "$name file" "$name bare")" "$(ratio "$name file" "$name bare")"
done
echo
echo "1G / 200M:               $(ratio '1G file' '20 file')"
echo "1G file / 1G cp:         $(ratio '1G file' '1G cp')"
echo "200 tasks / 20 tasks:    $(ratio '200 file' '20 file')"
echo "max slots / 20 tasks:    $(ratio '20 max' '20 file')"
echo "resume / file, CPU:       $(awk -v a="${cpu[20 resume]}" -v b="${cpu[20 file]}" 'BEGIN {printf "%.3f", a / b}')"
echo "resume - file, seconds:   $(awk -v a="${med[20 resume]}" -v b="${med[20 file]}" 'BEGIN {printf "%.3f", a - b}') (the sync)"
echo "10,000 tasks / 20:       $(ratio '10k file' '20 file')"
echo "100,000 tasks / 20:      $(ratio '100k file' '20 file')"
if [ "$heavy" = 1 ]; then echo "1G 100,000 / 1G 20:      $(ratio '1G-100k file' '1G file')"; fi

echo
"$build/bench/micro_bench" --benchmark_min_time=0.2

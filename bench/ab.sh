#!/usr/bin/env bash
# Compares two builds of the tool, OLD and NEW, on the bench's logs: first that they write the
# same files and print the same text, from a file and from a pipe; then their speed, the two
# alternated run by run, as median wall and processor seconds. Logs are generated as run.sh does.
#
#   bash bench/ab.sh OLD/vorpalog NEW/vorpalog        # RUNS=9 by default
set -euo pipefail
cd "$(dirname "$0")/.."
old=$(realpath "$1")
new=$(realpath "$2")
runs=${RUNS:-9}
build=$PWD/build-bench
data=$PWD/bench/data
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORPALOG_TESTS=OFF -DVORPALOG_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target gen_log time_cmd >/dev/null
mkdir -p "$data"
generate() {  # name, then gen_log options
  if [ ! -s "$data/$1" ]; then "$build/bench/gen_log" "${@:2}" >"$data/$1.part" && mv "$data/$1.part" "$data/$1"; fi
}
size=$((40 << 20))
generate ab-20 --size $size --tasks 20 --seed 1
generate ab-main --size $size --tasks 20 --unclaimed 0.333 --registrations 0.003 --seed 4
generate ab-day --size $size --tasks 16 --lf --registrations 0.005 --unclaimed 0.15 \
  --mixed-case --long-lines 0.0005 --long-min 2048 --long-max 6144 --seed 6
generate ab-short --size $size --tasks 20 --min-line 24 --max-line 60 --seed 5
generate ab-syslog --size $size --tasks 20 --syslog --lf --unclaimed 0.8 --registrations 0.003 --seed 7
generate ab-200 --size $size --tasks 200 --seed 2
generate ab-10k --size $size --tasks 10000 --seed 8
# Lines of 0.3 to 3 MB, longer than the buffers: their starts are written before their ends.
generate ab-long --size $((8 << 20)) --tasks 20 --long-lines 0.01 --long-min 300000 \
  --long-max 3000000 --seed 11
generate ab-50-wide --size $size --tasks 50 --lf --min-line 150 --max-line 600 --seed 12
cp examples/vorpa.log "$data/ab-example"
cases=("ab-20|" "ab-main|" "ab-short|" "ab-day|" "ab-syslog|" "ab-200|200 200" "ab-10k|5000 5000" "ab-long|" "ab-50-wide|"
  "ab-example|")

out=$data/ab-out
status=0
for entry in "${cases[@]}"; do
  IFS='|' read -r log args <<<"$entry"
  for side in old new; do
    bin=$old && [ $side = new ] && bin=$new
    rm -rf "$out-$side" && mkdir "$out-$side"
    # shellcheck disable=SC2086
    (cd "$out-$side" && set +e && { "$bin" "../$log" $args; echo " status $?"
      "$bin" NONE $args <"../$log"; echo " status $?"; } >"../ab-console-$side" 2>&1)
  done
  if diff -r "$out-old" "$out-new" >/dev/null && cmp -s "$data/ab-console-old" "$data/ab-console-new"; then
    echo "same files and text: $log"
  else
    echo "DIFFERENT: $log"
    status=1
  fi
done
rm -rf "$out-old" "$out-new" "$data"/ab-console-*

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
printf '\n%-8s %8s %8s %8s %8s %8s\n' log "old s" "new s" new/old "old cpu" "new cpu"
for entry in "${cases[@]}"; do
  IFS='|' read -r log args <<<"$entry"
  declare -A wall=() cpu=()
  for ((run = 1; run <= runs; run++)); do
    for side in old new; do
      bin=$old && [ $side = new ] && bin=$new
      rm -rf "$out" && mkdir "$out"
      read -r seconds _ processor < <(cd "$out" && "$build/bench/time_cmd" "$bin ../$log $args")
      wall[$side]+="$seconds " && cpu[$side]+="$processor "
    done
  done
  o=$(median <<<"${wall[old]}") && n=$(median <<<"${wall[new]}")
  printf '%-8s %8s %8s %8s %8s %8s\n' "$log" "$o" "$n" "$(awk -v a="$n" -v b="$o" 'BEGIN {printf "%.3f", a / b}')" \
    "$(median <<<"${cpu[old]}")" "$(median <<<"${cpu[new]}")"
done
rm -rf "$out"
exit $status

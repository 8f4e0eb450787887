#!/usr/bin/env bash
# A media stream's send and receive step (bench_mox_stream) beside raw
# libsrtp2 with the same socket calls (bench_mox_stream_stock), each in its
# own program, run in turns ROUNDS times so that load on the machine falls on
# both. Prints each round's median CPU times and, per row, the median over the
# rounds of the peer's time over ours (1.0: as fast; the target is 0.8 or
# more), by CPU time and by wall time (the wall time of a loaded machine also
# counts waiting for a core). The peer's "step1" rows read one datagram per
# packet instead of reading until the socket is empty as the session client's
# link does.
set -euo pipefail
build=${1:-build/release}
rounds=${ROUNDS:-5}
medians() {
  "$build/bench/$1" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null | grep '_median"' |
    awk -F, '{gsub(/"/, "", $1); sub(/_median$/, "", $1); print $1, $3, $4}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
rows="step/srtp/video1200 step/srtp/audio172 step/plain/video1200 step/plain/audio172"
declare -A cpu wall cpu1
for ((r = 1; r <= rounds; ++r)); do
  declare -A ours_wall=() ours_cpu=() raw_wall=() raw_cpu=()
  while read -r name w c; do ours_wall[$name]=$w ours_cpu[$name]=$c; done \
    < <(medians bench_mox_stream)
  while read -r name w c; do raw_wall[$name]=$w raw_cpu[$name]=$c; done \
    < <(medians bench_mox_stream_stock)
  for row in $rows; do
    one=${row/step/step1}
    echo "round $r $row: stream ${ours_cpu[$row]} ns CPU; raw libsrtp2 ${raw_cpu[$row]} ns" \
      "(one recvfrom: ${raw_cpu[$one]} ns)"
    cpu[$row]+="$(ratio "${raw_cpu[$row]}" "${ours_cpu[$row]}") "
    wall[$row]+="$(ratio "${raw_wall[$row]}" "${ours_wall[$row]}") "
    cpu1[$row]+="$(ratio "${raw_cpu[$one]}" "${ours_cpu[$row]}") "
  done
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for row in $rows; do
  echo "$row: raw/stream $(echo "${cpu[$row]}" | median)x CPU," \
    "$(echo "${wall[$row]}" | median)x wall; raw with one recvfrom" \
    "$(echo "${cpu1[$row]}" | median)x CPU"
done

#!/usr/bin/env bash
# SRTP protect + unprotect of 1200-byte RTP: CMoxSrtp (index 0) beside stock
# libsrtp2, each in its own program (the index-0 replay database is
# process-wide). The two run in turns, ROUNDS times, so that load on the
# machine falls on both; prints each round's medians and the median of our
# time over theirs, on one thread and on four sharing one context.
set -euo pipefail
build=${1:-build/release}
rounds=${ROUNDS:-5}
medians() {
  "$build/bench/$1" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null | grep '_median"' | awk -F, '{print $3}' | paste -sd' '
}
ratios=()
for ((r = 1; r <= rounds; ++r)); do
  read -r ours1 ours4 <<<"$(medians bench_srtp)"
  read -r theirs1 theirs4 <<<"$(medians bench_srtp_stock)"
  echo "round $r: ours ${ours1} ns, ${ours4} ns (4 threads); libsrtp2 ${theirs1} ns, ${theirs4} ns"
  ratios+=("$(awk -v a="$ours1" -v b="$theirs1" -v c="$ours4" -v d="$theirs4" \
    'BEGIN {printf "%.3f %.3f", a / b, c / d}')")
done
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
one=$(printf '%s\n' "${ratios[@]}" | awk '{print $1}' | median)
four=$(printf '%s\n' "${ratios[@]}" | awk '{print $2}' | median)
echo "median ratio, 1 thread: ${one} x libsrtp2; 4 threads on one context: ${four} x"

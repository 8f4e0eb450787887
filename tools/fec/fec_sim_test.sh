#!/usr/bin/env bash
# fec_sim under random and bursty loss: it exits non-zero when a packet whose
# group lost only that packet did not come back, or when a rebuilt packet
# differs from the original; here every rate must also rebuild something, and
# more FEC must leave fewer packets missing.
set -euo pipefail
tool=$1
for loss in random:0.05 random:0.15 burst:0.1:3; do
  out=$("$tool" --frames 200 --seed 3 --loss "$loss" --rates 10,50,100)
  echo "$out"
  rows=$(grep -E '^ +[0-9]+ %' <<<"$out")
  [[ $(wc -l <<<"$rows") -eq 3 ]] || { echo "expected three rate rows" >&2; exit 1; }
  # Columns: rate % media fec lost recovered unrecoverable single-loss
  awk '$6 <= 0 { print "rate " $1 ": nothing recovered"; bad = 1 }
       NR > 1 && $7 > prev { print "rate " $1 ": more missing than at a lower rate"; bad = 1 }
       { prev = $7 } END { exit bad }' <<<"$rows"
done

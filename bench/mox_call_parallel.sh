#!/usr/bin/env bash
# N two-party mox_conference calls at once (default 16, DURATION seconds each, default 20), each
# with its own test service on ports the kernel gives it (checked distinct across the calls).
# From each client's per-second lines: the video frames it received in each whole second of the
# call, the first second after it saw the other join and the last second left out (the two
# clients start and stop within a second of each other). Prints each call's lowest second and
# the lowest over all clients, whether that is at least 20 frames, and the load.
set -euo pipefail
build=${1:-build/release}
calls=${2:-16}
duration=${3:-20}
least=20
dir=$(mktemp -d)
pids=()  # the calls, stopped should the script end early
trap '(( ${#pids[@]} )) && kill "${pids[@]}" 2>/dev/null; rm -rf "$dir"' EXIT
(( calls >= 1 && duration >= 4 )) || { echo "usage: $0 BUILD_DIR [N>=1] [DURATION>=4]" >&2; exit 2; }

echo "load at start $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 1; i <= calls; ++i)); do
  "$build/tools/mox_conference" --duration "$duration" >"$dir/$i.out" 2>"$dir/$i.err" &
  pids+=($!)
done
failed=0
for ((i = 1; i <= calls; ++i)); do
  wait "${pids[i - 1]}" || { echo "call $i: mox_conference failed" >&2; failed=1; }
done
pids=()
load=$(cut -d' ' -f1-3 /proc/loadavg)

ports=$(sed -n 's/^service: dispatcher=\([0-9]*\) signalling=\([0-9]*\) relay=\([0-9]*\)$/\1\n\2\n\3/p' \
  "$dir"/*.out)
(( $(sort -u <<<"$ports" | wc -l) == calls * 3 )) || {
  echo "the services did not start on $((calls * 3)) distinct ports" >&2; exit 1; }

lowest=
for ((i = 1; i <= calls; ++i)); do
  # Per client: a second counts when the client had seen the other join at its start.
  read -r low seconds < <(awk '
    /^client [AB]: t=[0-9]+s / {
      c = $2; joins = 0; video = -1
      for (f = 3; f <= NF; ++f) {
        if ($f ~ /^joins=/) { joins = substr($f, 7) + 0 }
        if ($f ~ /^video=/) { video = substr($f, 7) + 0 }
      }
      if (c in last) { ++n[c]; frames[c, n[c]] = video - last[c] }
      if (joins > 0 && !(c in last)) { last[c] = video; n[c] = 0 } else if (c in last) last[c] = video
    }
    END {
      low = ""; total = 0
      for (c in n) for (k = 2; k < n[c]; ++k) {
        ++total; if (low == "" || frames[c, k] < low) low = frames[c, k]
      }
      if (length(n) != 2) low = 0
      printf "%s %d\n", low == "" ? 0 : low, total
    }' "$dir/$i.out")
  echo "call $i: lowest second $low frames over $seconds client seconds"
  if [ -z "$lowest" ] || (( low < lowest )); then lowest=$low; fi
done
verdict="at least $least"
(( lowest >= least && failed == 0 )) || verdict="below $least"
echo "$calls calls of ${duration}s: lowest video frames a client received in a second $lowest ($verdict)"
echo "load $load (at the end of the calls)"
(( lowest >= least && failed == 0 ))

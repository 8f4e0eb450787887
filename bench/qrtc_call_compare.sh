#!/usr/bin/env bash
# A call's CPU per client beside ffmpeg doing one client's share of the same work. Ours:
# qrtc_call (the loopback services and two engine clients; 640x360 portrait, encoded 368x640, at
# 15 fps, Opus), each client's CPU time over the call (capture, encode, send, receive, decode,
# display, all its threads). The peer: one ffmpeg generating the same size and rate, encoding
# H.264 baseline (x264, veryfast, zerolatency) at the client's 500 kbit/s and a 48 kHz tone as
# Opus, sending both over RTP on loopback in real time to a second ffmpeg that decodes them; the
# two processes' CPU time together. In turns, ROUNDS times (at least 6), DURATION seconds each.
# Prints each round and the median and range of ffmpeg's CPU time over ours, with the load.
set -euo pipefail
build=${1:-build/release}
rounds=${ROUNDS:-6}
duration=${DURATION:-10}
src=$(cd "$(dirname "$0")" && pwd)
. "$src/median_range.sh"
. "$src/call_sdp.sh"
dir=$(mktemp -d)
receiver=
trap '[ -n "$receiver" ] && kill "$receiver" 2>/dev/null; rm -rf "$dir"' EXIT
(( rounds >= 6 )) || { echo "ROUNDS must be at least 6" >&2; exit 2; }
width=368 height=640 fps=15

ours() {  # the mean of both clients' CPU milliseconds over the call
  local out
  out=$("$build/tools/qrtc_call" --duration "$duration" 2>"$dir/call.err") || {
    cat "$dir/call.err" >&2; echo "$out" >&2; echo "qrtc_call failed" >&2; exit 1; }
  echo "$out" | awk '/^cpu: / { sub("alice=", "", $2); sub("bob=", "", $3);
    printf "%.1f\n", (($2 + 0) + ($3 + 0)) / 2 }'
}

peer() {  # ffmpeg sender + receiver CPU milliseconds, and the pictures the receiver decoded
  local port=$((20000 + (RANDOM % 5000) * 4))
  call_sdp "$port" >"$dir/call.sdp"
  rm -f "$dir/progress"
  /usr/bin/time -f '%U %S' -o "$dir/receiver.time" ffmpeg -nostdin -v error \
    -protocol_whitelist file,udp,rtp -i "$dir/call.sdp" -map 0 -threads 1 \
    -progress "$dir/progress" -f null - &
  receiver=$!
  sleep 1
  /usr/bin/time -f '%U %S' -o "$dir/sender.time" ffmpeg -nostdin -v error -re \
    -t "$duration" -f lavfi -i "testsrc2=size=${width}x${height}:rate=$fps" \
    -t "$duration" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -map 0:v -c:v libx264 -threads 1 -profile:v baseline -preset veryfast -tune zerolatency \
    -b:v 500k -g $((fps * 2)) -payload_type 96 -f rtp "rtp://127.0.0.1:$port" \
    -map 1:a -ac 1 -c:a libopus -b:a 64k -payload_type 97 -f rtp "rtp://127.0.0.1:$((port + 2))" >/dev/null
  sleep 1
  # ffmpeg ends on SIGINT as on a finished input; time waits for it and writes its figures.
  pkill -INT -P "$receiver" ffmpeg || true
  wait "$receiver" || true
  receiver=
  local decoded
  decoded=$(grep '^frame=' "$dir/progress" | tail -1 | cut -d= -f2)
  awk -v s="$(tail -1 "$dir/sender.time")" -v r="$(tail -1 "$dir/receiver.time")" \
    -v n="${decoded:-0}" 'BEGIN { split(s, a, " "); split(r, b, " ");
      printf "%.1f %d\n", 1000 * (a[1] + a[2] + b[1] + b[2]), n }'
}

ratios=()
for ((r = 1; r <= rounds; ++r)); do
  mine=$(ours)
  read -r theirs decoded <<<"$(peer)"
  (( decoded >= duration * fps / 2 )) || { echo "the ffmpeg receiver decoded $decoded pictures" >&2; exit 1; }
  echo "round $r: ours ${mine} ms a client, ffmpeg ${theirs} ms (sender + receiver, $decoded pictures) over ${duration}s"
  ratios+=("$(awk -v a="$mine" -v b="$theirs" 'BEGIN {printf "%.3f", b / a}')")
done
median_range "ffmpeg/ours CPU" "${ratios[@]}"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"

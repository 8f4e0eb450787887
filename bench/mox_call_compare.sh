#!/usr/bin/env bash
# A two-party mox_conference call beside ffmpeg carrying the same media, by CPU. Ours:
# mox_conference --duration D (its test service and two clients, SRTP on by default; each client
# sends its x264 clip, 320x240 at 25 fps with a key frame a second, and an Opus tone it encodes as
# it goes, and receives the other's video and the room's mixed PCM); the clients' CPU as a share
# of one core over the call, from its usage line. The peer: one ffmpeg sending the first client's
# clip (saved by mox_conference --save, repeated to D seconds) and a D-second Opus tone (32 kbit/s
# mono, 20 ms frames) from one file with -re -c copy as two SRTP streams
# (AES_CM_128_HMAC_SHA1_80) to a second ffmpeg that reads them from an SDP file. The receiver
# copies the video and decodes the audio to PCM into the null muxer: our clients get the video as
# access units (they do not decode it) and the audio as decoded, mixed PCM. Its video frames and
# audio bytes are checked. ffmpeg's CPU is taken over the call as ours is (both processes, every
# thread, from /proc/PID/task/*/schedstat between 1 s after the sender started and 1 s before
# its end), so that ffmpeg's start-up (about 0.1 s of CPU a process) does not count; the whole
# processes' times (/usr/bin/time) are printed beside it. The ffmpeg pair carries one direction,
# our two clients both. In turns, ROUNDS times (at least 6), DURATION seconds each. Prints each
# round and the median and range of ffmpeg's CPU over ours, with the load.
set -euo pipefail
build=${1:-build/release}
rounds=${ROUNDS:-6}
duration=${DURATION:-20}
src=$(cd "$(dirname "$0")" && pwd)
. "$src/median_range.sh"
. "$src/call_sdp.sh"
dir=$(mktemp -d)
pids=()  # the ffmpeg processes of a round, stopped should the script end early
trap '(( ${#pids[@]} )) && kill "${pids[@]}" 2>/dev/null; rm -rf "$dir"' EXIT
(( rounds >= 6 )) || { echo "ROUNDS must be at least 6" >&2; exit 2; }
(( duration >= 6 )) || { echo "DURATION must be at least 6 seconds" >&2; exit 2; }
fps=25 suite=AES_CM_128_HMAC_SHA1_80  # the suite call_sdp.sh names

# The media, once: the clip the first client sends (2 s, key frame first) back to back, and the
# tone as the clients encode it.
mkdir "$dir/save"
"$build/tools/mox_conference" --duration 1 --save "$dir/save" --quiet >/dev/null 2>&1 || {
  echo "mox_conference --save failed" >&2; exit 1; }
clip="$dir/save/101.sent.h264"
[ -s "$clip" ] || { echo "mox_conference wrote no clip" >&2; exit 1; }
clip_frames=$(ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets \
  -of csv=p=0 -f h264 "$clip")
[[ "$clip_frames" =~ ^[0-9]+$ ]] && ((clip_frames > 0)) || {
  echo "ffprobe counted no frames in $clip" >&2; exit 1; }
for ((f = 0; f < duration * fps; f += clip_frames)); do cat "$clip"; done >"$dir/video.h264"
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$duration" \
  -ac 1 -c:a libopus -b:a 32k -application voip -frame_duration 20 "$dir/tone.ogg"
ffmpeg -nostdin -v error -framerate $fps -i "$dir/video.h264" -i "$dir/tone.ogg" \
  -t "$duration" -c copy "$dir/media.mkv"
key=$(head -c 30 /dev/urandom | base64)

ours() {  # a, b: both clients' CPU over the call as % of one core
  local out usage
  out=$("$build/tools/mox_conference" --duration "$duration" --quiet 2>"$dir/call.err") || {
    cat "$dir/call.err" >&2; echo "$out" >&2; echo "mox_conference failed" >&2; exit 1; }
  usage=$(echo "$out" | awk -v least=$((duration * fps * 9 / 10)) '
    /^summary: / { for (i = 1; i <= NF; ++i) if ($i ~ /^video=/) { sub("video=", "", $i);
      if ($i + 0 < least) bad = 1; ++n } }
    /^usage: / { a = $4; b = $8; sub("cpu=", "", a); sub("cpu=", "", b); sub("%", "", a);
      sub("%", "", b) }
    END { if (bad || n != 2 || a == "") exit 1; printf "%s %s\n", a, b }') || {
    echo "$out" >&2; echo "mox_conference: a client received too little video" >&2; exit 1; }
  read -r a b <<<"$usage"
}

# Four UDP ports (video RTP and RTCP, audio RTP and RTCP), the first even, outside the kernel's
# ephemeral range (the sender's sockets take ports from it) and free just now.
free_ports() {
  python3 - <<'EOF'
import random, socket
low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
for _ in range(200):
    p = random.randrange(1024, 65532, 2)
    if any(low <= q <= high for q in range(p, p + 4)):
        continue
    held = []
    try:
        for q in range(p, p + 4):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            held.append(s)
            s.bind(("127.0.0.1", q))
    except OSError:
        continue
    finally:
        for s in held:
            s.close()
    print(p)
    break
else:
    raise SystemExit("no free ports")
EOF
}

cpu_ns() {  # CPU nanoseconds of every thread of the processes given
  local pid task total=0 ns rest
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*/schedstat; do
      read -r ns rest <"$task" && total=$((total + ns))
    done
  done
  echo "$total"
}

# s, v: the sender's and the receiver's CPU over the call as % of one core; seconds: both whole
# processes' CPU time; frames, audio: the video frames and kB of PCM the receiver got.
peer() {
  local port
  port=$(free_ports)
  call_sdp "$port" "$key" >"$dir/call.sdp"
  rm -f "$dir/progress"
  /usr/bin/time -f '%U %S' -o "$dir/receiver.time" ffmpeg -nostdin -v info \
    -protocol_whitelist file,udp,rtp,srtp -i "$dir/call.sdp" -map 0:v -c:v copy \
    -map 0:a -c:a pcm_s16le -progress "$dir/progress" -f null - 2>"$dir/receiver.log" &
  local receiver=$!
  sleep 1
  /usr/bin/time -f '%U %S' -o "$dir/sender.time" ffmpeg -nostdin -v error -re -i "$dir/media.mkv" \
    -map 0:v -c copy -payload_type 96 -f rtp -srtp_out_suite $suite -srtp_out_params "$key" \
    "srtp://127.0.0.1:$port" \
    -map 0:a -c copy -payload_type 97 -f rtp -srtp_out_suite $suite -srtp_out_params "$key" \
    "srtp://127.0.0.1:$((port + 2))" >/dev/null &
  local sender=$!
  sleep 1
  local send_pid receive_pid
  if ! send_pid=$(pgrep -P "$sender" ffmpeg) || ! receive_pid=$(pgrep -P "$receiver" ffmpeg); then
    echo "an ffmpeg did not start" >&2; exit 1
  fi
  pids=("$send_pid" "$receive_pid")
  local t0 s0 r0 t1 s1 r1
  t0=$(date +%s%N) s0=$(cpu_ns "$send_pid") r0=$(cpu_ns "$receive_pid")
  sleep $((duration - 2))
  t1=$(date +%s%N) s1=$(cpu_ns "$send_pid") r1=$(cpu_ns "$receive_pid")
  kill -0 "$send_pid" 2>/dev/null || { echo "the sender ended before the window did" >&2; exit 1; }
  wait "$sender"
  sleep 1
  # ffmpeg ends on SIGINT as on a finished input; time waits for it and writes its figures.
  kill -INT "$receive_pid" 2>/dev/null || true
  wait "$receiver" || true
  pids=()
  frames=$(grep '^frame=' "$dir/progress" | tail -1 | cut -d= -f2)
  audio=$(sed -n 's/.* audio:\([0-9]*\)kB.*/\1/p' "$dir/receiver.log" | tail -1)
  frames=${frames:-0} audio=${audio:-0}
  read -r s v seconds <<<"$(awk -v t=$((t1 - t0)) -v s=$((s1 - s0)) -v r=$((r1 - r0)) \
    -v st="$(tail -1 "$dir/sender.time")" -v rt="$(tail -1 "$dir/receiver.time")" \
    'BEGIN { split(st, a, " "); split(rt, b, " ");
      printf "%.2f %.2f %.2f\n", 100 * s / t, 100 * r / t, a[1] + a[2] + b[1] + b[2] }')"
}

echo "load at start $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=() whole=()
for ((r = 1; r <= rounds; ++r)); do
  # Alternate which side goes first, so that a drift in the load falls on both.
  if ((r % 2)); then ours; peer; else peer; ours; fi
  (( frames >= duration * fps * 9 / 10 )) || {
    echo "the ffmpeg receiver got $frames video frames" >&2; exit 1; }
  # Decoded as stereo s16 at 48 kHz.
  (( audio * 1024 >= duration * 48000 * 4 * 9 / 10 )) || {
    echo "the ffmpeg receiver decoded ${audio} kB of audio" >&2; exit 1; }
  echo "round $r: ours A ${a}% B ${b}% of a core; ffmpeg sender ${s}% receiver ${v}%" \
    "($frames frames, ${audio} kB PCM; whole processes ${seconds} s) over ${duration}s"
  ratios+=("$(awk -v a="$a" -v b="$b" -v s="$s" -v v="$v" 'BEGIN {printf "%.3f", (s + v) / (a + b)}')")
  whole+=("$(awk -v a="$a" -v b="$b" -v w="$seconds" -v d="$duration" \
    'BEGIN {printf "%.3f", w / ((a + b) / 100 * d)}')")
done
median_range "ffmpeg/ours CPU over the call" "${ratios[@]}"
median_range "ffmpeg whole processes/ours" "${whole[@]}"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# neteq_sim --listen plays through QVRtcNetEq, on a real 10 ms timer, what
# ffmpeg sends it live as RTP (Opus, then mu-law); the numpy judge compares a
# 5 s run with ffmpeg's clean decode of the same encoding.
# usage: neteq_listen_test.sh NETEQ_SIM JUDGE.py
set -euo pipefail
sim=$1
judge=$2
for program in ffmpeg espeak-ng; do
  command -v "$program" >/dev/null || { echo "judge missing: $program (scripts/setup-deps)"; exit 1; }
done
python=""
for p in /usr/bin/python3 python3; do
  if "$p" -c 'import numpy' 2>/dev/null; then python=$p; break; fi
done
[[ -n $python ]] || { echo "judge missing: python3-numpy (scripts/setup-deps)"; exit 1; }

dir=$(mktemp -d)
sim_pid=""
cleanup() {
  if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
espeak-ng -w "$dir/speech.wav" \
  "Live audio reaches the jitter buffer over the loopback and plays out ten milliseconds at a time."

status=0
play() {
  local codec=$1 rate=$2
  shift 2
  local encode=("$@")
  coproc SIM { exec "$sim" --listen --codec "$codec" -o "$dir/$codec.wav" --duration 5.5 --idle 1; }
  # Bash unsets SIM and SIM_PID as soon as the program ends, which under load
  # can be before its summary is read: its output and id are taken at once.
  local out line port
  exec {out}<&"${SIM[0]}"
  sim_pid=$SIM_PID
  read -t 20 -r line <&"$out"
  port=${line##*:}
  [[ $line == "listening on 127.0.0.1:"* ]] || { echo "no port from neteq_sim: $line"; exit 1; }
  ffmpeg -nostdin -loglevel error -re -t 5 -i "$dir/speech.wav" "${encode[@]}" \
    -f rtp "rtp://127.0.0.1:$port" >/dev/null
  local summary
  summary=$(cat <&"$out")
  exec {out}<&-
  wait "$sim_pid"
  sim_pid=""
  echo "$codec: $summary"
  # The same encoding offline, decoded by ffmpeg.
  ffmpeg -nostdin -loglevel error -y -t 5 -i "$dir/speech.wav" "${encode[@]}" "$dir/$codec.mkv"
  ffmpeg -nostdin -loglevel error -y "${DECODER[@]}" -i "$dir/$codec.mkv" -ar "$rate" \
    -c:a pcm_s16le "$dir/${codec}_ref.wav"
  local scores
  scores=$("$python" "$judge" "$dir/${codec}_ref.wav" "$dir/$codec.wav")
  echo "$codec: $scores"
  local segsnr=${scores#*segsnr=}
  segsnr=${segsnr%% *}
  if ! awk -v s="$segsnr" 'BEGIN { exit !(s >= 30) }'; then
    echo "$codec: segmental SNR $segsnr dB is under 30 dB"
    status=1
  fi
}

DECODER=(-c:a libopus)
play opus 48000 -ar 48000 -ac 1 -c:a libopus -b:a 32000 -payload_type 105
DECODER=()
play pcmu 8000 -ar 8000 -ac 1 -c:a pcm_mulaw -packetsize 172
exit $status

#!/usr/bin/env bash
# Regenerates audio/process/vek_agc/src/agc_gmm_tables.cc: speech made by
# espeak-ng in several voices, pitches and speeds, noise made by sox (white,
# pink, brown, hum and babble-like mixtures), both at several levels, fed
# through the chunk voice detector's front end and fitted by agc_gmm_gen.
#   tools/audio_process/make_agc_gmm_tables.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
gen=$build/tools/agc_gmm_gen
[[ -x $gen ]] || { echo "build agc_gmm_gen first (cmake --build $build --target agc_gmm_gen)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

texts=(
  "The quick brown fox jumps over the lazy dog while the children watch from the window."
  "Please call me back when you have a moment, the meeting moved to three o'clock."
  "Voices carry further in the morning, when the air is cool and the streets are quiet."
  "Seven hundred and twenty four people joined the conference from eleven countries."
  "Could you repeat the last number? The line was breaking up for a second."
)
voices=(en en-us en-gb+f3 de fr es en+m3 en+f2)
speech=()
i=0
for v in "${voices[@]}"; do
  for t in "${texts[@]}"; do
    pitch=$(( 30 + (i * 13) % 50 )); speed=$(( 140 + (i * 17) % 60 )); level=$(( -12 - (i * 7) % 30 ))
    espeak-ng -v "$v" -p "$pitch" -s "$speed" -w "$work/raw.wav" "$t"
    sox "$work/raw.wav" -r 16000 -b 16 "$work/s$i.wav" gain -n "$level"
    speech+=("$work/s$i.wav")
    i=$((i + 1))
  done
done

noise=()
j=0
for kind in whitenoise pinknoise brownnoise; do
  for level in -20 -35 -50; do
    sox -n -r 16000 -b 16 "$work/n$j.wav" synth 6 "$kind" gain -n "$level"
    noise+=("$work/n$j.wav"); j=$((j + 1))
  done
done
# Mains hum with harmonics over pink noise, and a band-limited rumble.
sox -n -r 16000 -b 16 "$work/n$j.wav" synth 6 sine 50 sine 150 sine 250 pinknoise remix - gain -n -30
noise+=("$work/n$j.wav"); j=$((j + 1))
sox -n -r 16000 -b 16 "$work/n$j.wav" synth 6 brownnoise lowpass 400 gain -n -25
noise+=("$work/n$j.wav"); j=$((j + 1))
sox -n -r 16000 -b 16 "$work/n$j.wav" synth 6 pinknoise band 1000 800 tremolo 3 60 gain -n -30
noise+=("$work/n$j.wav")

"$gen" --out "$root/audio/process/vek_agc/src/agc_gmm_tables.cc" \
  --speech "${speech[@]}" --noise "${noise[@]}"

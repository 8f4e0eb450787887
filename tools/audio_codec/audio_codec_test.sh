#!/usr/bin/env bash
# Round trip of one second of tone through every codec of the audio_codec
# tool. Each decode is judged by an outside decoder of its format, sample by
# sample where the two are meant to agree and by an SNR floor where they
# differ by design: ffmpeg (G.711, G.726, AAC), faad (AAC), mpg123 (layer II),
# libopus through ffmpeg (Opus). G.722.1 and AAC-LD have no decoder the
# command line can reach (ffmpeg's siren and LATM-LD decoders need the
# library's own framing and rate; the library tests use them so), so their
# decodes are held to the SNR measured against the input. Floors and
# tolerances are those measured, less about 1 dB or nothing.
set -euo pipefail
tool=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/support/judge.sh"
qv_require_program sox ffmpeg ffprobe mpg123 faad python3
# Debian's python3 (scripts/setup-deps) starts faster than a version shim.
py=/usr/bin/python3
[[ -x $py ]] || py=python3
judge() { "$py" "$here/pcm_judge.py" compare "$@"; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sox -D -n -r 8000 -c 1 -b 16 -e signed -t raw "$dir/8k.pcm" synth 1 sine 440 vol 0.5
sox -D -n -r 16000 -c 1 -b 16 -e signed -t raw "$dir/16k.pcm" synth 1 sine 440 vol 0.5
"$tool" list > "$dir/list.txt"
grep -q '^g7221' "$dir/list.txt"

check_size() {  # file expected-bytes
  local size
  size=$(stat -c %s "$1")
  if [[ $size -ne $2 ]]; then
    echo "$1: $size bytes, expected $2" >&2
    exit 1
  fi
}

for law in u a; do
  "$tool" encode g711$law "$dir/8k.pcm" "$dir/g711$law.bit"
  check_size "$dir/g711$law.bit" 8000
  "$tool" decode g711$law "$dir/g711$law.bit" "$dir/g711$law.pcm"
  check_size "$dir/g711$law.pcm" 16000
  format=$([[ $law == u ]] && echo mulaw || echo alaw)
  ffmpeg -nostdin -hide_banner -loglevel error -y -f "$format" -ar 8000 -ac 1 \
    -i "$dir/g711$law.bit" -f s16le "$dir/ffmpeg$law.pcm"
  cmp "$dir/g711$law.pcm" "$dir/ffmpeg$law.pcm"
done

# G.726: ffmpeg's decoder (big-endian packing, like ours) works on linear PCM
# where ours is the mu-law reference, so the two agree to an SNR; at 40 kbit/s
# ffmpeg's decode is far from the input (3.9 dB), so ours is held to the input.
for mode in 16000:28 24000:22 32000:23 40000:0; do
  rate=${mode%:*} floor=${mode#*:}
  "$tool" encode g726 --bitrate $rate "$dir/8k.pcm" "$dir/g726.bit"
  check_size "$dir/g726.bit" $((25 * 320 * rate / 8000 / 8))  # 25 frames of 320 samples
  "$tool" decode g726 --bitrate $rate "$dir/g726.bit" "$dir/g726.pcm"
  check_size "$dir/g726.pcm" 16000
  if ((floor > 0)); then
    ffmpeg -nostdin -loglevel error -y -f g726 -code_size $((rate / 8000)) -ar 8000 \
      -i "$dir/g726.bit" -f s16le "$dir/g726_ffmpeg.pcm"
    judge "$dir/g726.pcm" "$dir/g726_ffmpeg.pcm" --max-diff 65535 --min-snr $floor \
      --min-samples 8000
  else
    judge "$dir/g726.pcm" "$dir/8k.pcm" --max-diff 65535 --min-snr 27 --min-samples 8000
  fi
done

# G.722.1: the transform delays the output by one 320-sample frame; the
# first frames build up.
for mode in 16000:20 24000:40 32000:20; do
  rate=${mode%:*} ms=${mode#*:}
  "$tool" encode g7221 --bitrate $rate --frame-ms $ms "$dir/16k.pcm" "$dir/g7221.bit"
  check_size "$dir/g7221.bit" $((50 * rate / 400))
  "$tool" decode g7221 --bitrate $rate --frame-ms $ms "$dir/g7221.bit" "$dir/g7221.pcm"
  check_size "$dir/g7221.pcm" 32000
  judge "$dir/g7221.pcm" "$dir/16k.pcm" --offset 320 --skip 640 --max-diff 65535 --min-snr 22
done

if "$tool" encode g7221 --bitrate 20000 "$dir/16k.pcm" "$dir/bad.bit" 2> "$dir/err.txt"; then
  echo "an unsupported bit rate was accepted" >&2
  exit 1
fi
grep -q 0x80000007 "$dir/err.txt"

# AAC: 44 frames of stereo at 44.1 kHz, which ffprobe must see as LC; ours
# within 1 LSB of ffmpeg's fixed-point decoder and of faad (which leaves out
# the first frame).
sox -D -n -r 44100 -c 2 -b 16 -e signed -t raw "$dir/44k.pcm" synth 1 sine 440 sine 660 vol 0.5
"$tool" encode aac --rate 44100 --channels 2 --bitrate 128000 "$dir/44k.pcm" "$dir/aac.adts"
[[ $(ffprobe -v error -show_entries stream=profile,channels -of csv=p=0 -f aac "$dir/aac.adts") == "LC,2" ]]
"$tool" decode aac "$dir/aac.adts" "$dir/aac.pcm"
check_size "$dir/aac.pcm" $((44 * 4096))
ffmpeg -nostdin -loglevel error -y -c:a aac_fixed -i "$dir/aac.adts" -f s16le "$dir/aac_ffmpeg.pcm"
judge "$dir/aac.pcm" "$dir/aac_ffmpeg.pcm" --max-diff 1 --min-samples $((44 * 2048))
faad -q -f 2 -o "$dir/aac_faad.pcm" "$dir/aac.adts"
judge "$dir/aac.pcm" "$dir/aac_faad.pcm" --offset 2048 --max-diff 1 --min-samples $((43 * 2048))

# Opus: 50 packets of 20 ms at 16 kHz, decoded back to one second; at 48 kHz
# sample for sample what libopus decodes from the same packets in Ogg.
"$tool" encode opus --rate 16000 "$dir/16k.pcm" "$dir/opus.bit"
"$tool" decode opus --rate 16000 "$dir/opus.bit" "$dir/opus.pcm"
check_size "$dir/opus.pcm" 32000
"$tool" decode opus --rate 48000 "$dir/opus.bit" "$dir/opus48.pcm"
"$py" "$here/pcm_judge.py" ogg-opus "$dir/opus.bit" "$dir/opus.ogg" --channels 1 --rate 16000
ffmpeg -nostdin -loglevel error -y -c:a libopus -i "$dir/opus.ogg" -f s16le "$dir/opus_ffmpeg.pcm"
judge "$dir/opus48.pcm" "$dir/opus_ffmpeg.pcm" --min-samples 48000

# MPEG audio: 39 layer II frames of stereo at 44.1 kHz and 128 kbit/s
# (417 or 418 bytes), which mpg123 and our decoder turn into the same 39
# frames of PCM, within 1 LSB.
"$tool" encode mpa --rate 44100 --channels 2 --bitrate 128000 "$dir/44k.pcm" "$dir/l2.mp2"
[[ $(ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of csv=p=0 \
     "$dir/l2.mp2") == "mp2,44100,2" ]]
size=$(stat -c %s "$dir/l2.mp2")
((size >= 39 * 417 && size <= 39 * 418))
mpg123 -q -s "$dir/l2.mp2" > "$dir/mpg123.pcm"
check_size "$dir/mpg123.pcm" $((39 * 1152 * 4))
"$tool" decode mpa "$dir/l2.mp2" "$dir/l2.pcm"
check_size "$dir/l2.pcm" $((39 * 1152 * 4))
judge "$dir/l2.pcm" "$dir/mpg123.pcm" --max-diff 1
# 20 KB of random bytes hold no frame: a failure with a message, not an empty
# success.
"$py" -c "import random, sys; random.seed(46)
sys.stdout.buffer.write(bytes(random.getrandbits(8) for _ in range(20000)))" > "$dir/random.bin"
if "$tool" decode mpa "$dir/random.bin" "$dir/random.pcm" 2> "$dir/err.txt"; then
  echo "a decode of random bytes reported success" >&2
  exit 1
fi
grep -q "nothing decodable in 20000 bytes" "$dir/err.txt"

# AAC-LD: LOAS/LATM that ffprobe sees as AAC LD; 94 frames of 512 samples at
# 48 kHz come back as 94 frames of PCM, one frame late.
sox -D -n -r 48000 -c 1 -b 16 -e signed -t raw "$dir/48k.pcm" synth 1 sine 440 vol 0.5
"$tool" encode aacld --rate 48000 --frame-samples 512 "$dir/48k.pcm" "$dir/ld.loas"
[[ $(ffprobe -v error -show_entries stream=profile,channels -of csv=p=0 -f loas "$dir/ld.loas") == "LD,1" ]]
"$tool" decode aacld "$dir/ld.loas" "$dir/ld.pcm"
check_size "$dir/ld.pcm" $((94 * 1024))
judge "$dir/ld.pcm" "$dir/48k.pcm" --offset 512 --skip 1024 --max-diff 65535 --min-snr 21

echo "audio_codec: 1 passed, 0 failed"

# Sourced by the call compare scripts: call_sdp PORT [KEY] prints the session description of an
# H.264 stream (payload type 96) on PORT and an Opus stream (97) on PORT + 2 on the loopback;
# with KEY (base64 master key and salt) both are SRTP, AES_CM_128_HMAC_SHA1_80.
call_sdp() {
  local port=$1 key=${2:-} profile=RTP/AVP crypto=
  if [ -n "$key" ]; then
    profile=RTP/SAVP crypto="a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:$key"
  fi
  printf '%s\n' "v=0" "o=- 0 0 IN IP4 127.0.0.1" "s=call" "c=IN IP4 127.0.0.1" "t=0 0" \
    "m=video $port $profile 96" "a=rtpmap:96 H264/90000" "a=fmtp:96 packetization-mode=1" \
    ${crypto:+"$crypto"} "m=audio $((port + 2)) $profile 97" "a=rtpmap:97 opus/48000/2" \
    ${crypto:+"$crypto"}
}

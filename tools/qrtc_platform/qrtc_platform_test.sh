#!/usr/bin/env bash
# qrtc_platform against qrtc_platform_peer, judged by outside programs: curl and jq read the
# service's answers and every rtcStats uploaded, openssl makes the certificate of the TLS runs.
#   qrtc_platform_test.sh QRTC_PLATFORM QRTC_PLATFORM_PEER
set -euo pipefail
tool=$1
peer=$2
for judge in curl jq openssl; do
  if ! command -v "$judge" >/dev/null; then
    if [[ ${QV_REQUIRE_JUDGES:-} == 1 ]]; then echo "FAIL: no $judge" >&2; exit 1; fi
    echo "skipped: no $judge"; exit 0
  fi
done
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
export QV_HOME=$dir/home
fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts a peer with the given flags; sets $api and $log.
n=0
start_peer() {
  n=$((n + 1))
  log=$dir/peer$n.log
  "$peer" --log "$log" "$@" > "$dir/ready$n" 2>"$dir/peer$n.err" &
  pids+=($!)
  for _ in $(seq 1 3000); do
    grep -q "ready api=" "$dir/ready$n" 2>/dev/null && break
    kill -0 "${pids[-1]}" 2>/dev/null || fail "peer did not start: $(cat "$dir/peer$n.err")"
    sleep 0.01
  done
  api=$(sed -n 's/^qrtc_platform_peer ready api=//p' "$dir/ready$n")
  [[ -n $api ]] || fail "no api line"
}

# 1. curl and jq read the service's answers.
start_peer --dispatcher 127.0.0.1:7100 --key QUJDRA== --version 3
answer=$(curl -sS -X POST --data 'strRoomId=r1&customId=u1' "${api}api/v3/qrtc/info")
echo "$answer" | jq -e '.resultCode == 200 and .data.conferenceInfos.vtmIp == "127.0.0.1"
  and .data.conferenceInfos.vtmPort == 7100 and .data.conferenceInfos.publicKey.key == "QUJDRA=="
  and .data.conferenceInfos.publicKey.version == 3
  and (.data.dclogConfig.address | endswith("/log/statistics.do"))' >/dev/null \
  || fail "room information: $answer"
curl -sS -G --data-urlencode clusterStrategy=NORMAL "${api}api/v3/conference/speedTest/info" \
  | jq -e '.code == 200 and .speedTestInfo.vtmPort == 7100' >/dev/null || fail "speed test"

# 2. Room information with the uploads of entry and exit.
out=$("$tool" --api "$api" --app-id app-1 --token tok-1 info --room r1 --user u1 --report) \
  || fail "info --report: $out"
echo "$out" | jq -e '.clientId > 0 and .config.statInterval == 60 and .config.isp == "loopback"
  and (.config.reporUrl | endswith("/log/statistics.do")) and .conferenceInfo.vtmPort == 7100' \
  >/dev/null || fail "info: $out"
jq -se '[.[] | select(.path == "/api/v3/qrtc/info" and .headers.date != null)] | length == 1 and
  (.[0].headers.accesstoken == "tok-1") and (.[0].headers.date | length > 20) and
  .[0].fields.sdkVersion == "v1.2.0.20231120" and .[0].fields.clientType == "203" and
  .[0].fields.appId == "app-1" and (.[0].fields.featureCode | test("^[0-9a-f]{32}$"))' "$log" \
  >/dev/null || fail "common fields: $(head -1 "$log")"
uploads=$(jq -sc '[.[] | select(.path == "/statistics.do")]' "$log")
echo "$uploads" | jq -e 'length == 3 and all(.[]; .fields.appId == "app-1" and
  .fields.clnType == "203" and .fields.sdkVer == "v1.2.0.20231120" and .fields.platAddr != null)' \
  >/dev/null || fail "uploads: $uploads"
echo "$uploads" | jq -e '[.[] | select(.fields.systemName == "app_qrtc_videoTalk_statistics")]
  | length == 1 and .[0].fields.roomId == "r1" and .[0].fields.exitReason == "1"' >/dev/null \
  || fail "summary"
# Every rtcStats uploaded is JSON without a space.
echo "$uploads" | jq -e '[.[] | .fields.rtcStats // empty] | length == 2 and
  all(.[]; (fromjson | type == "object") and (test(" ") | not))' >/dev/null || fail "rtcStats"
echo "$uploads" | jq -e '[.[] | select(.fields.eventType == "join_room") | .fields.rtcStats
  | fromjson] | length == 1 and .[0].osName == "Linux" and .[0].errorCode == 0' >/dev/null \
  || fail "join_room"
echo "$uploads" | jq -e '[.[] | select(.fields.eventType == "quit_room")] | length == 1' \
  >/dev/null || fail "quit_room"

# 3. Two requests meeting an expired token share one refresh, each retried once.
start_peer --expire-token 2
out=$("$tool" --api "$api" --token old --refresh-token r-1 --count 2 info --room r --user u) \
  || fail "shared refresh: $out"
[[ $(echo "$out" | jq -s 'length') == 2 ]] || fail "two completions: $out"
jq -se '([.[] | select(.path == "/oauth/token/refreshToken")] | length == 1) and
  ([.[] | select(.path == "/api/v3/qrtc/info")] | length == 4) and
  ([.[] | select(.path == "/api/v3/qrtc/info" and .fields.accessToken == "peer-token-1"
     and .headers.accesstoken == "peer-token-1")] | length == 2)' "$log" >/dev/null \
  || fail "refresh log: $(cat "$log")"

# 5. A refused connection and a failing result code.
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
if out=$("$tool" --api "http://127.0.0.1:$closed/" datacollect); then fail "refused succeeded"; fi
echo "$out" | jq -e '.error.code == 201004' >/dev/null || fail "refused: $out"
start_peer --result /api/v3/rtc/datacollect:40004
if out=$("$tool" --api "$api" datacollect); then fail "40004 succeeded"; fi
echo "$out" | jq -e '.error.code == 340004' >/dev/null || fail "result code: $out"
out=$("$tool" --api "$api" token --room r --user u --rtc-token secret-rtc) || fail "token: $out"
jq -se '[.[] | select(.path == "/statistics.do")] | length == 0' "$log" >/dev/null \
  || fail "no report address yet, nothing uploaded"

# 6. TLS with a self-signed certificate: untrusted without --ca, served with it.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
start_peer --cert "$dir/cert.pem" --key-file "$dir/key.pem"
[[ $api == https://* ]] || fail "not https: $api"
if out=$("$tool" --api "$api" datacollect); then fail "untrusted certificate accepted"; fi
echo "$out" | jq -e '.error.code == 201202' >/dev/null || fail "untrusted: $out"
out=$("$tool" --api "$api" --ca "$dir/cert.pem" datacollect) || fail "with --ca: $out"
echo "$out" | jq -e '.contextInfo.ip == "127.0.0.1"' >/dev/null || fail "tls answer: $out"

# 7. The Python service written from the API's description judges the same requests.
judge=$(dirname "$0")/platform_judge.py
start_judge() {
  n=$((n + 1))
  log=$dir/judge$n.log
  : > "$log"
  python3 "$judge" "$1" "$log" > "$dir/ready$n" &
  pids+=($!)
  for _ in $(seq 1 3000); do
    grep -q "^ready " "$dir/ready$n" 2>/dev/null && break
    sleep 0.01
  done
  api="http://127.0.0.1:$(sed -n 's/^ready //p' "$dir/ready$n")/"
}
start_judge ok
out=$("$tool" --api "$api" --app-id a --token t info --room r --user u --report) || fail "judge ok: $out"
jq -se '([.[] | select(.path == "/api/v3/qrtc/info" and .fields.clientType == "203"
  and .fields.sdkVersion == "v1.2.0.20231120" and .headers.accesstoken == "t")] | length == 1)
  and ([.[] | select(.path == "/statistics.do" and .fields.clnType == "203")] | length == 3)' \
  "$log" >/dev/null || fail "judge: common fields and uploads"
start_judge expired
out=$("$tool" --api "$api" --token old --refresh-token r --count 2 info --room r --user u) \
  || fail "judge shared refresh: $out"
jq -se '([.[] | select(.path == "/oauth/token/refreshToken")] | length == 1) and
  ([.[] | select(.fields.accessToken == "judge-token")] | length == 2)' "$log" >/dev/null \
  || fail "judge: one refresh, two retries"
# A request whose expired answer comes after the refresh ended retries with the refreshed token.
start_judge late
out=$("$tool" --api "$api" --token old --refresh-token r --count 2 info --room r --user u) \
  || fail "judge late expiry: $out"
jq -se '([.[] | select(.path == "/oauth/token/refreshToken")] | length == 1) and
  ([.[] | select(.fields.accessToken == "judge-token")] | length == 2)' "$log" >/dev/null \
  || fail "judge: an expiry answered after the refresh refreshes again"
for case in "endless 310002" "status500 201011" "notjson 203840"; do
  set -- $case
  start_judge "$1"
  if out=$("$tool" --api "$api" --refresh-token r info --room r --user u); then
    fail "judge $1 succeeded"
  fi
  echo "$out" | jq -e ".error.code == $2" >/dev/null || fail "judge $1: $out"
done

# 8. The hardware code is kept across processes.
a=$("$tool" hardware-code | jq -r .hardwareCode)
b=$("$tool" hardware-code | jq -r .hardwareCode)
[[ $a =~ ^[0-9a-f]{32}$ && $a == "$b" ]] || fail "hardware code $a $b"
echo "qrtc_platform: all checks passed"
